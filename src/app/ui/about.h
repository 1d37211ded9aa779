#pragma once
// The About box: product, version, a line on encryption and the web site,
// with the offer to open the site.
#include <QString>

class QWidget;

namespace morvanta {

// The box's text, one line per line.
QString AboutText();

// Shows the About box modally over `owner` (may be null). Yes opens the web
// site in the user's browser.
void ShowAbout(QWidget* owner);

}  // namespace morvanta
