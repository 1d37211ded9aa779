#pragma once
// The host's banner (KVXBanner): a red strip at the top centre of the primary
// monitor for as long as a partner's session runs, saying that the screen is
// being viewed and, once the partner is verified, the safety code. It never
// takes the focus; a click on it ends the session.
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

class QScreen;

namespace morvanta {

inline constexpr int kBannerWidth = 700;
inline constexpr int kBannerHeight = 30;

// "● Morvanta Remote: your screen is being viewed  -  click here to
// disconnect", followed by "   |   code " + the code when there is one.
QString BannerText(const std::string& safetyCode);
// 700 × 30 (not scaled), centred on the top edge of `primary` (the primary
// monitor's rectangle).
QRect BannerGeometry(const QRect& primary);

class KVXBanner final : public QWidget {
  Q_OBJECT

 public:
  // `clicked` runs on the UI thread when the user clicks the banner.
  explicit KVXBanner(std::function<void()> clicked);

  void SetSafetyCode(const std::string& code);
  QString Text() const { return BannerText(safetyCode_); }
  // Shows the banner on `screen` (the primary one when null) without
  // activating it.
  void ShowOn(QScreen* screen = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> clicked_;
  std::string safetyCode_;
  // Raises the banner again every second (see the constructor).
  QTimer keepOnTop_;
};

}  // namespace morvanta
