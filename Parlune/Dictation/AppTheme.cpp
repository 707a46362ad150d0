#include "Parlune/Dictation/AppTheme.hpp"

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include "Parlune/Shared/Settings.hpp"
#include "Parlune/Shared/UI/BrandColour.hpp"

namespace parlune {

// `system`, and any value outside the enum, give "system".
std::string_view rawValue(AppTheme theme) {
  switch (theme) {
    case AppTheme::light: return "light";
    case AppTheme::dark: return "dark";
    case AppTheme::system: break;
  }
  return "system";
}

std::optional<AppTheme> appThemeFromRaw(std::string_view raw) {
  // Exact, case-sensitive comparison against each theme's raw string.
  for (AppTheme theme : allAppThemes)
    if (rawValue(theme) == raw) return theme;
  return std::nullopt;
}

AppTheme savedAppTheme(const Settings& settings) {
  const auto& key = settingKeys::appTheme;
  // Missing or unrecognised stored text falls back to the key's fallback string; that fallback is
  // dereferenced unchecked, so it must be one of the three raw values.
  return appThemeFromRaw(settings.get(key)).value_or(*appThemeFromRaw(key.fallback));
}

void save(AppTheme theme, Settings& settings) { settings.set(settingKeys::appTheme, std::string(rawValue(theme))); }

QPalette darkPalette() {
  QPalette p;
  // The window, alternate base and buttons share one colour; tooltips use the base colour.
  const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  // Selections take the brand colour, with white text over them.
  p.setColor(QPalette::Highlight, toQColor(brandColour));
  p.setColor(QPalette::HighlightedText, Qt::white);
  return p;
}

void apply(AppTheme theme) {
  // Without a `QApplication` instance, such as under a bare `QCoreApplication`, there is no widget
  // palette to set, and `apply` does nothing.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  switch (theme) {
    case AppTheme::system:
      // An empty palette gives the platform theme's own back.
      QApplication::setPalette(QPalette());
      break;
    case AppTheme::light:
      // Light takes the current style's standard palette, not a hand-built one.
      QApplication::setPalette(QApplication::style()->standardPalette());
      break;
    case AppTheme::dark:
      QApplication::setPalette(darkPalette());
      break;
  }
}

}  // namespace parlune
