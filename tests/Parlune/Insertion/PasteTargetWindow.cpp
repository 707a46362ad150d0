// A small window with one text field, the target of the end-to-end paste tests. It reports on
// standard output, one line each: "focused" once the field has keyboard focus, and "text:<value>"
// whenever the field's text changes. A line "insert:<text>" on standard input types that text
// at the cursor, as the user would; a line "activate" brings the window back in front (another
// window took the focus) and reports "focused" again once it holds it.
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLineEdit field;
  field.setWindowTitle(QStringLiteral("Paste target"));
  field.resize(400, 40);
  QObject::connect(&field, &QLineEdit::textChanged, [](const QString& text) {
    std::printf("text:%s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  field.show();
  field.activateWindow();
  field.setFocus();
  // Without a window manager focus is ours as soon as the window is mapped and we ask for it.
  auto* poll = new QTimer(&app);
  QObject::connect(poll, &QTimer::timeout, [&field, poll] {
    if (field.hasFocus() && field.isActiveWindow()) {
      std::printf("focused\n");
      std::fflush(stdout);
      poll->stop();
    } else {
      field.activateWindow();
    }
  });
  poll->start(20);

  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buffer, n);
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0) {
      QByteArray line = pending.left(end);
      pending.remove(0, end + 1);
      if (line.startsWith("insert:")) field.insert(QString::fromUtf8(line.mid(7)));
      if (line == "activate") {
        field.raise();
        field.activateWindow();
        poll->start(20);
      }
    }
  });
  return app.exec();
}
