#pragma once
#include <QApplication>

#include <memory>

namespace morvanta {

// The process's Qt application, shared by both roles. Qt never sees our
// command line (its own option parser would act on outside input).
std::unique_ptr<QApplication> MakeQtApplication(bool quitOnLastWindowClosed);

}  // namespace morvanta
