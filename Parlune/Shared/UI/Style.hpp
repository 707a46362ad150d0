#pragma once

#include <QColor>
#include <QFont>
#include <QObject>

namespace parlune {

// The views' colours and text styles, as the QML singleton `Style`. Text styles are scaled from
// the desktop's font (its size is `body`); colours follow the application palette, which the
// theme sets, so `dark` is true while the palette's window colour is dark. Everything is read
// again when the palette or the font changes; `changed` fires only when something differs.
class Style final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY changed)

  Q_PROPERTY(QFont largeTitle READ largeTitle NOTIFY changed)
  Q_PROPERTY(QFont title READ title NOTIFY changed)
  Q_PROPERTY(QFont title2 READ title2 NOTIFY changed)
  Q_PROPERTY(QFont title3 READ title3 NOTIFY changed)
  Q_PROPERTY(QFont headline READ headline NOTIFY changed)
  Q_PROPERTY(QFont body READ body NOTIFY changed)
  Q_PROPERTY(QFont callout READ callout NOTIFY changed)
  Q_PROPERTY(QFont subheadline READ subheadline NOTIFY changed)
  Q_PROPERTY(QFont footnote READ footnote NOTIFY changed)
  Q_PROPERTY(QFont caption READ caption NOTIFY changed)

  // Text and symbols by emphasis.
  Q_PROPERTY(QColor primary READ primary NOTIFY changed)
  Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
  Q_PROPERTY(QColor tertiary READ tertiary NOTIFY changed)
  Q_PROPERTY(QColor quaternary READ quaternary NOTIFY changed)
  // Backgrounds.
  Q_PROPERTY(QColor quaternaryFill READ quaternaryFill NOTIFY changed)
  Q_PROPERTY(QColor regularMaterial READ regularMaterial NOTIFY changed)
  Q_PROPERTY(QColor thickMaterial READ thickMaterial NOTIFY changed)
  Q_PROPERTY(QColor separator READ separator NOTIFY changed)
  Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY changed)
  Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY changed)
  // Controls: the face of a button or a drop-down, and the outline that marks a control, at
  // least 3:1 against the window, the groups and the fields, opaque.
  Q_PROPERTY(QColor controlFill READ controlFill NOTIFY changed)
  Q_PROPERTY(QColor controlBorder READ controlBorder NOTIFY changed)
  // Signal colours, a shade lighter in the dark.
  Q_PROPERTY(QColor red READ red NOTIFY changed)
  Q_PROPERTY(QColor orange READ orange NOTIFY changed)
  Q_PROPERTY(QColor yellow READ yellow NOTIFY changed)
  Q_PROPERTY(QColor green READ green NOTIFY changed)
  // The signal colours for text: at least 4.5:1 against the window and the groups; the light
  // theme's signal colours are too pale for that.
  Q_PROPERTY(QColor redText READ redText NOTIFY changed)
  Q_PROPERTY(QColor orangeText READ orangeText NOTIFY changed)
  Q_PROPERTY(QColor greenText READ greenText NOTIFY changed)
  // Selection and the brand; brandText for text and symbols.
  Q_PROPERTY(QColor brand READ brand NOTIFY changed)
  Q_PROPERTY(QColor brandText READ brandText NOTIFY changed)

 public:
  // The size the text styles are laid out for: the desktop's font counts as this many points.
  static constexpr double bodyPoints = 13.0;

  explicit Style(QObject* parent = nullptr);

  bool dark() const { return v_.dark; }

  QFont largeTitle() const { return systemFont(26); }
  QFont title() const { return systemFont(22); }
  QFont title2() const { return systemFont(17); }
  QFont title3() const { return systemFont(15); }
  QFont headline() const { return systemFont(13, QFont::DemiBold); }
  QFont body() const { return systemFont(13); }
  QFont callout() const { return systemFont(12); }
  QFont subheadline() const { return systemFont(11); }
  QFont footnote() const { return systemFont(10); }
  QFont caption() const { return systemFont(10); }
  // The desktop's font at `points` of the text styles' scale, e.g. systemFont(15, Font.Medium).
  Q_INVOKABLE QFont systemFont(qreal points, int weight = QFont::Normal) const;

  QColor primary() const { return v_.primary; }
  QColor secondary() const { return v_.secondary; }
  QColor tertiary() const { return v_.tertiary; }
  QColor quaternary() const { return v_.quaternary; }
  QColor quaternaryFill() const { return v_.quaternaryFill; }
  QColor regularMaterial() const { return v_.regularMaterial; }
  QColor thickMaterial() const { return v_.thickMaterial; }
  QColor separator() const { return v_.separator; }
  QColor windowBackground() const { return v_.windowBackground; }
  QColor controlBackground() const { return v_.controlBackground; }
  QColor controlFill() const { return v_.controlFill; }
  QColor controlBorder() const { return v_.controlBorder; }
  QColor red() const { return v_.red; }
  QColor orange() const { return v_.orange; }
  QColor yellow() const { return v_.yellow; }
  QColor green() const { return v_.green; }
  QColor redText() const { return v_.redText; }
  QColor orangeText() const { return v_.orangeText; }
  QColor greenText() const { return v_.greenText; }
  QColor brand() const { return v_.brand; }
  QColor brandText() const { return v_.brandText; }

  bool eventFilter(QObject* watched, QEvent* event) override;

 signals:
  void changed();

 private:
  struct Values {
    bool dark = false;
    QFont desktopFont;
    int bodyPixels = 13;
    QColor primary, secondary, tertiary, quaternary, quaternaryFill, regularMaterial, thickMaterial, separator,
        windowBackground, controlBackground, controlFill, controlBorder, red, orange, yellow, green, redText,
        orangeText, greenText, brand, brandText;
    bool operator==(const Values&) const = default;
  };
  static Values current();
  void refresh();

  Values v_;
};

}  // namespace parlune
