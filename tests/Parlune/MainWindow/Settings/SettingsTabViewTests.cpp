// First: the monitor has a member named like Qt's `emit` keyword macro.
#include "tests/Parlune/Onboarding/GuideRig.hpp"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Parlune/Dictation/AppTheme.hpp"
#include "Parlune/MainWindow/Settings/SettingsTabPresenters.hpp"
#include "Parlune/Shared/UI/QmlGround.hpp"
#include "Parlune/Shared/UI/Style.hpp"
#include "tests/Parlune/Shared/UI/TestApplication.hpp"
#include "tests/support/EventLoop.hpp"
#include "tests/support/QuickGrab.hpp"

namespace parlune::testing {
namespace {

// One settings tab as the window loads it, over a scripted controller, drawn offscreen with the
// software renderer; tall enough that nothing needs scrolling.
struct TabView {
  struct Application {
    Application() { testApplication(); }
  } application;  // first
  GuideRig guide;
  Style style;
  QQmlEngine engine;
  QQuickWindow window;
  QStringList warnings;
  std::unique_ptr<QObject> presenter;
  std::unique_ptr<QQuickItem> view;  // goes before its presenter

  explicit TabView(bool start = true) {
    guide.make(start);
    installQmlGround(engine);
    QObject::connect(&engine, &QQmlEngine::warnings, [this](const QList<QQmlError>& list) {
      for (const auto& w : list) warnings << w.toString();
    });
  }
  Settings& settings() { return *guide.rig.settings; }

  void load(SettingsTab tab, const QString& file) {
    presenter.reset(makeSettingsTabPresenter(tab, {guide.controller(), guide.rig.workspace}, nullptr));
    QQmlComponent component(&engine, QUrl("qrc:/Parlune/MainWindow/Settings/" + file + ".qml"));
    view.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"presenter", QVariant::fromValue(presenter.get())}})));
    ASSERT_TRUE(view) << component.errorString().toStdString();
    window.resize(640, 1300);
    window.setColor(style.windowBackground());
    view->setParentItem(window.contentItem());
    view->setSize(window.size());
  }
  QImage grab(const std::string& name) {
    QImage image = grabWindow(window);
    keepImage(image, "settings-" + name);
    return image;
  }
  QQuickItem* item(const char* name) {
    const auto found = findItems(*view, QString::fromLatin1(name));
    EXPECT_EQ(found.size(), 1) << name;
    return found.isEmpty() ? nullptr : found.front();
  }
  // Space on `name` as the focused control, as a keyboard user presses it.
  void press(const char* name, Qt::Key key = Qt::Key_Space) {
    QQuickItem* control = item(name);
    ASSERT_TRUE(control);
    control->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasActiveFocus()) << name;
    QTest::keyClick(&window, key);
    QCoreApplication::processEvents();
  }
  void escape() {
    QTest::keyClick(&window, Qt::Key_Escape);
    QCoreApplication::processEvents();
  }
};

// The most any pixel of `area` stands out from `ground`, summed over the channels.
int strongestInk(const QImage& image, const QRect& area, const QColor& ground) {
  int most = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      most = std::max(most, std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                                std::abs(c.blue() - ground.blue()));
    }
  return most;
}

TEST(SettingsTabView, EveryTabLoadsCleanlyWithItsControlsInView) {
  struct Case {
    SettingsTab tab;
    const char* file;
    std::vector<const char*> controls;
  };
  const Case cases[] = {
      {SettingsTab::general,
       "GeneralSettings",
       {"loginSwitch", "cleanupSwitch", "enginePicker", "toneRow0", "toneRow4", "microphonePicker", "themePicker",
        "positionPicker", "soundsSwitch", "soundPicker"}},
      {SettingsTab::shortcut, "ShortcutSettings", {"hotkeySymbols", "changeButton", "handsFreeSwitch", "silencePicker"}},
      {SettingsTab::models, "ModelsSettings", {"introduction", "speechRow", "cleanupRow"}},
      {SettingsTab::privacy, "PrivacySettings", {"microphoneRow", "accessibilityRow", "historySwitch", "resetButton"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TabView v;
    v.load(c.tab, c.file);
    const QImage image = v.grab(std::string(settingsTabName(c.tab)));
    const QRect inside = image.rect();
    for (const char* name : c.controls) {
      QQuickItem* control = v.item(name);
      if (!control) continue;
      EXPECT_TRUE(control->isVisible()) << name;
      const QRect at = pixelRect(*control);
      EXPECT_FALSE(at.isEmpty()) << name;
      EXPECT_TRUE(inside.contains(at)) << name;
    }
    EXPECT_TRUE(v.warnings.isEmpty()) << v.warnings.join('\n').toStdString();
  }
}

TEST(SettingsTabView, UnavailableToneRowsAreDrawnFainter) {
  TabView v;
  v.load(SettingsTab::general, "GeneralSettings");
  QQuickItem* row = v.item("toneRow0");
  ASSERT_TRUE(row);
  // The row's label, against the group's own fill left of the row in its padding.
  const auto inkOf = [&](const QImage& image) {
    const QRect at = pixelRect(*row);
    QRect label = at;
    label.setRight(pixelRect(*findItems(*row, "segment0").front()).left() - 8);
    return strongestInk(image, label, image.pixelColor(at.left() - 4, at.center().y()));
  };
  const int available = inkOf(v.grab("tone-available"));
  v.guide.controller().cleaner().setIsEnabled(false);
  ASSERT_TRUE(processEventsUntil([&] { return !row->isEnabled(); }));
  const int unavailable = inkOf(v.grab("tone-unavailable"));
  EXPECT_GT(available, 200) << "text and segments stand out";
  EXPECT_LT(unavailable, available * 6 / 10);
  EXPECT_GT(unavailable, available * 3 / 10) << "faded once, still legible";
  EXPECT_TRUE(v.warnings.isEmpty()) << v.warnings.join('\n').toStdString();
}

// WCAG's relative luminance and contrast ratio of two opaque colours.
double luminance(const QColor& c) {
  const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// General as the window loads it, in the light theme and then the dark one, each checked by
// `check`; afterwards the application's theme is the system's again.
void inEachTheme(const std::function<void(TabView&, AppTheme, const std::string&)>& check) {
  for (const AppTheme theme : {AppTheme::light, AppTheme::dark}) {
    apply(theme);
    const std::string themeName = theme == AppTheme::dark ? "dark" : "light";
    SCOPED_TRACE(themeName);
    TabView v;
    v.guide.controller().setTheme(theme);
    v.load(SettingsTab::general, "GeneralSettings");
    check(v, theme, themeName);
    EXPECT_TRUE(v.warnings.isEmpty()) << v.warnings.join('\n').toStdString();
  }
  apply(AppTheme::system);
}

// A selected segment's fill and text stand out at least 3:1 from an unselected one's, and its
// text is legible on its fill: in the light and the dark theme, in the Appearance picker and in
// the Tone rows with cleanup on and off.
TEST(SettingsTabView, TheSelectedSegmentStandsOutInBothThemesAndDisabled) {
  inEachTheme([](TabView& v, AppTheme theme, const std::string& themeName) {
    for (const bool cleanup : {true, false}) {
      v.guide.controller().cleaner().setIsEnabled(cleanup);
      QQuickItem* tone = v.item("toneRow0");
      ASSERT_TRUE(tone);
      ASSERT_TRUE(processEventsUntil([&] { return tone->isEnabled() == cleanup; }));
      const QImage image = v.grab("segments-" + themeName + (cleanup ? "" : "-disabled"));
      struct Picker {
        const char* name;
        QQuickItem* item;
        int selected;
      };
      // Email is formal by default; the Appearance picker shows the stored theme.
      std::vector<Picker> pickers{{"tone", tone, 1}};
      if (cleanup) pickers.push_back({"appearance", v.item("themePicker"), theme == AppTheme::dark ? 2 : 1});
      for (const Picker& p : pickers) {
        SCOPED_TRACE(std::string(p.name) + (cleanup ? "" : " disabled"));
        const auto segments = findItems(*p.item, "segment" + QString::number(p.selected));
        const auto others = findItems(*p.item, "segment" + QString::number(p.selected == 1 ? 0 : 1));
        ASSERT_EQ(segments.size(), 1);
        ASSERT_EQ(others.size(), 1);
        ASSERT_TRUE(segments[0]->property("checked").toBool());
        // The fills as drawn, just inside their borders; the texts' own colours.
        const auto fillOf = [&](QQuickItem* segment) {
          const QRect at = pixelRect(*segment);
          return image.pixelColor(at.left() + 3, at.top() + 3);
        };
        const auto textOf = [](QQuickItem* segment) {
          return findItems(*segment, "segmentText").front()->property("color").value<QColor>();
        };
        const QColor selectedFill = fillOf(segments[0]), otherFill = fillOf(others[0]);
        const QColor selectedText = textOf(segments[0]), otherText = textOf(others[0]);
        EXPECT_GE(contrast(selectedFill, otherFill), 3.0)
            << selectedFill.name().toStdString() << " against " << otherFill.name().toStdString();
        EXPECT_GE(contrast(selectedText, otherText), 3.0)
            << selectedText.name().toStdString() << " against " << otherText.name().toStdString();
        EXPECT_GE(contrast(selectedText, selectedFill), 3.0) << "the selected text is legible on its fill";
        EXPECT_GE(contrast(otherText, otherFill), 3.0) << "the other texts are legible on theirs";
      }
    }
  });
}

// The switches and drop-downs read in both themes: an off switch's track stands 3:1 from the
// group behind it and an on one differs from it; a drop-down's chevrons and text stand 3:1 from
// its field, in the light theme and the dark one (Basic's own palette is the light one in both).
TEST(SettingsTabView, SwitchTracksAndChevronsStandOutInBothThemes) {
  inEachTheme([](TabView& v, AppTheme theme, const std::string& themeName) {
    ASSERT_EQ(v.style.dark(), theme == AppTheme::dark);
    const QImage image = v.grab("general-controls-" + themeName);
    // The group's own fill, just inside its rounded box left of a row.
    const auto groundBeside = [&](QQuickItem* control) {
      const QRect row = pixelRect(*control->parentItem());
      return image.pixelColor(row.left() - 4, row.center().y());
    };
    const auto trackOf = [&](QQuickItem* control) {
      const auto tracks = findItems(*control, "switchTrack");
      EXPECT_EQ(tracks.size(), 1);
      const QRect track = pixelRect(*tracks.front());
      // Clear of the handle, which sits at the end the switch points to.
      const int x = control->property("checked").toBool() ? track.left() + 6 : track.right() - 6;
      return image.pixelColor(x, track.center().y());
    };
    QQuickItem* off = v.item("loginSwitch");
    QQuickItem* on = v.item("cleanupSwitch");
    ASSERT_TRUE(off && on);
    ASSERT_FALSE(off->property("checked").toBool());
    ASSERT_TRUE(on->property("checked").toBool());
    const QColor offTrack = trackOf(off), onTrack = trackOf(on), ground = groundBeside(off);
    EXPECT_GE(contrast(offTrack, ground), 3.0)
        << "off track " << offTrack.name().toStdString() << " on " << ground.name().toStdString();
    EXPECT_GE(contrast(onTrack, groundBeside(on)), 2.0) << "on track " << onTrack.name().toStdString();
    const int apart = std::abs(onTrack.red() - offTrack.red()) + std::abs(onTrack.green() - offTrack.green()) +
                      std::abs(onTrack.blue() - offTrack.blue());
    EXPECT_GT(apart, 120) << "on and off tell apart: " << onTrack.name().toStdString();

    for (const char* name : {"enginePicker", "microphonePicker", "positionPicker"}) {
      SCOPED_TRACE(name);
      QQuickItem* picker = v.item(name);
      ASSERT_TRUE(picker);
      auto* chevrons = picker->property("indicator").value<QQuickItem*>();
      ASSERT_TRUE(chevrons);
      const QRect field = pixelRect(*picker);
      const QColor fieldColour = image.pixelColor(field.left() + 3, field.top() + 3);
      double strongest = 0;
      const QRect at = pixelRect(*chevrons);
      for (int y = at.top(); y <= at.bottom(); ++y)
        for (int x = at.left(); x <= at.right(); ++x) strongest = std::max(strongest, contrast(image.pixelColor(x, y), fieldColour));
      EXPECT_GE(strongest, 3.0) << "the chevrons on " << fieldColour.name().toStdString();
      auto* text = picker->property("contentItem").value<QQuickItem*>();
      ASSERT_TRUE(text);
      EXPECT_GE(contrast(text->property("color").value<QColor>(), fieldColour), 4.5) << "the chosen entry reads";
    }
  });
}

// An open drop-down's rows read in both themes: every row's text, the current one's too, stands
// 4.5:1 from what is drawn behind it (Basic's rows take the light palette's background).
TEST(SettingsTabView, AnOpenDropDownsRowsReadInBothThemes) {
  inEachTheme([](TabView& v, AppTheme, const std::string& themeName) {
    QQuickItem* picker = v.item("positionPicker");
    ASSERT_TRUE(picker);
    auto* popup = picker->property("popup").value<QObject*>();
    ASSERT_TRUE(popup);
    QMetaObject::invokeMethod(popup, "open");
    ASSERT_TRUE(processEventsUntil([&] { return popup->property("opened").toBool(); }));
    auto* list = popup->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(list);
    ASSERT_TRUE(processEventsUntil([&] { return findItems(*list, "pickerRow").size() >= 2; }));
    const QImage image = v.grab("open-picker-" + themeName);
    for (QQuickItem* row : findItems(*list, "pickerRow")) {
      auto* label = row->property("contentItem").value<QQuickItem*>();
      ASSERT_TRUE(label);
      const QRect at = pixelRect(*row);
      const QColor behind = image.pixelColor(at.left() + 2, at.center().y());
      const QColor text = label->property("color").value<QColor>();
      EXPECT_GE(contrast(text, behind), 4.5)
          << row->property("text").toString().toStdString() << ": " << text.name().toStdString() << " on "
          << behind.name().toStdString();
    }
    QMetaObject::invokeMethod(popup, "close");
  });
}

TEST(SettingsTabView, ModelsShowTheReadySpeechModel) {
  TabView v;
  v.guide.speechBecomes(ModelState::ready());
  v.load(SettingsTab::models, "ModelsSettings");
  const QImage image = v.grab("models-ready");
  QQuickItem* card = v.item("speechRow");
  ASSERT_TRUE(card);
  const auto badges = findItems(*card, "badge");
  ASSERT_EQ(badges.size(), 1);
  EXPECT_TRUE(badges[0]->isVisible());
  EXPECT_GT(countNear(image, pixelRect(*badges[0]), v.style.green(), 40), 0) << "the green tick and its word";
  for (const char* busy : {"track", "settingUp", "button"})
    for (QQuickItem* part : findItems(*card, busy)) EXPECT_FALSE(part->isVisible()) << busy;
}

TEST(SettingsTabView, SpaceActivatesTheFocusedControl) {
  TabView v;
  v.load(SettingsTab::general, "GeneralSettings");
  v.grab("general-keyboard");
  v.press("soundsSwitch");
  EXPECT_TRUE(v.settings().get(settingKeys::soundCuesEnabled));
  v.press("segment2");  // the theme picker's third button
  EXPECT_EQ(v.settings().get(settingKeys::appTheme), "dark");
  EXPECT_TRUE(v.item("segment2")->property("checked").toBool());
}

// Escape leaves each confirmation with nothing changed, and the same question comes again.
TEST(SettingsTabView, EscapeClosesAPrivacyConfirmationChangingNothing) {
  TabView v;
  auto& history = v.guide.controller().history();
  auto& stats = v.guide.controller().stats();
  history.setIsEnabled(true);
  history.record(DictationHistory::Entry{});
  history.record(DictationHistory::Entry{});
  stats.add(4, 2.0, std::chrono::system_clock::now());
  v.load(SettingsTab::privacy, "PrivacySettings");
  v.grab("privacy-keyboard");
  // Dialogs are popups, not items, and exist only while they show.
  const auto dialog = [&](const char* name) { return QPointer<QObject>(v.view->findChild<QObject*>(name)); };
  EXPECT_FALSE(dialog("historyOffDialog") || dialog("statsResetDialog"));
  const auto opened = [](const QPointer<QObject>& dialog) { return dialog && dialog->property("opened").toBool(); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    v.press("historySwitch");
    QPointer<QObject> historyDialog;
    ASSERT_TRUE(processEventsUntil([&] { return opened(historyDialog = dialog("historyOffDialog")); }));
    if (round == 0) {
      v.grab("privacy-history-off");
      auto* box = historyDialog->property("contentItem").value<QQuickItem*>()->parentItem();
      const auto button = findItems(*box, "destructiveButton");
      const auto message = findItems(*box, "message");
      ASSERT_EQ(button.size(), 1);
      ASSERT_EQ(message.size(), 1);
      EXPECT_EQ(button[0]->property("text").toString(), "Turn Off and Delete");
      EXPECT_EQ(message[0]->property("text").toString(), "All 2 saved dictations will be deleted.");
    }
    v.escape();
    EXPECT_TRUE(processEventsUntil([&] { return !opened(historyDialog); }));
    EXPECT_TRUE(history.isEnabled());
    EXPECT_EQ(history.entries().size(), 2u);
    EXPECT_TRUE(v.item("historySwitch")->property("checked").toBool());

    v.press("resetButton");
    QPointer<QObject> statsDialog;
    ASSERT_TRUE(processEventsUntil([&] { return opened(statsDialog = dialog("statsResetDialog")); }));
    v.escape();
    EXPECT_TRUE(processEventsUntil([&] { return !opened(statsDialog); }));
    EXPECT_EQ(stats.totalDictations(), 1);
  }
  EXPECT_TRUE(v.warnings.isEmpty()) << v.warnings.join('\n').toStdString();
}

}  // namespace
}  // namespace parlune::testing
