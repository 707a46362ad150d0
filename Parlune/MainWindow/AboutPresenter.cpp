/*
 * Builds the About tab's presenter from a welcome-guide callback and the version it shows.
 */
#include "Parlune/MainWindow/AboutPresenter.hpp"

namespace parlune {

AboutPresenter::AboutPresenter(std::function<void()> showWelcomeGuide, QString version, QObject* parent)
    : QObject(parent), showWelcomeGuide_(std::move(showWelcomeGuide)), version_(std::move(version)) {}

}  // namespace parlune
