/*
 * Draws push buttons whose text shrinks to fit the face, and keeps the path of a directory field
 * as bytes beside the text shown. Typing, SetBytes and a dropped folder all store their path
 * through LimitPathText. A drop ends in SetBytes, so bytes and text change together.
 */
#include "dialog/widgets.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QPainter>
#include <QUrl>
#include <algorithm>
#include <sys/stat.h>

#include "platform/system_calls.h"
#include "window/window_ops.h"

namespace varnotel {

ColouredButton::ColouredButton(const QString& text, const Look& look, QWidget* parent)
    : QPushButton(text, parent), look_(look) {
  setAutoDefault(false);
  setDefault(false);
  setCursor(Qt::PointingHandCursor);
}

namespace {

QFont LargeFont(int pixels) {
  QFont font("Arial Black");
  font.setPixelSize(pixels);
  font.setWeight(QFont::Black);
  return font;
}

}  // namespace

// Tries sizes from 24 pixels down and stops at 9, even if the text is still too wide there.
int ColouredButton::FittingPixels() const {
  // Where the face is narrower than the text, the text shrinks to fit.
  int pixels = 24;
  while (pixels > 9 && QFontMetrics(LargeFont(pixels)).horizontalAdvance(ShownText()) > width() - 8) --pixels;
  return pixels;
}

QFont ColouredButton::PaintFont() const {
  if (!look_.large_font) {
    // A small text that the face cannot hold gets smaller, not cut.
    QFont small = font();
    // A font sized in points reports a pixel size of -1; QFontInfo then gives the size in use.
    int pixels = small.pixelSize() > 0 ? small.pixelSize() : QFontInfo(small).pixelSize();
    while (pixels > 7 && QFontMetrics(small).horizontalAdvance(ShownText()) > width() - 6) small.setPixelSize(--pixels);
    return small;
  }
  const int fitting = FittingPixels();
  // The limit can only lower the size: with a limit of 16, a fitting 20 becomes 16 and a fitting
  // 12 stays. Zero means no limit.
  return LargeFont(pixel_limit_ > 0 ? std::min(fitting, pixel_limit_) : fitting);
}

void ColouredButton::SetPixelLimit(int pixels) {
  if (pixels == pixel_limit_) return;
  pixel_limit_ = pixels;
  update();
}

void ColouredButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool pressed = isDown();
  painter.fillRect(rect(), pressed ? look_.pressed_face : look_.face);
  painter.setFont(PaintFont());
  painter.setPen(pressed ? look_.pressed_text : look_.text);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, ShownText());
  if (hasFocus()) {
    painter.setPen(QPen(QColor(255, 255, 255, 160), 1, Qt::DotLine));
    // The outline is drawn one pixel beyond the rectangle's width and height, so 3 off the right
    // and bottom matches 2 off the left and top.
    painter.drawRect(rect().adjusted(2, 2, -3, -3));
  }
}

PathEdit::PathEdit(QWidget* parent) : QLineEdit(parent) {
  setAcceptDrops(true);
  // textEdited fires for the user's edits but not for setText, so SetBytes keeps its exact bytes
  // even where decoding them for display loses some.
  connect(this, &QLineEdit::textEdited, this,
          [this](const QString& text) { bytes_ = LimitPathText(QFile::encodeName(text).toStdString()); });
}

void PathEdit::SetBytes(const std::string& bytes) {
  bytes_ = LimitPathText(bytes);
  setText(QFile::decodeName(QByteArray::fromStdString(bytes_)));
}

std::string LocalPathBytes(const QUrl& url) {
  if (!url.isLocalFile()) return std::string();
  // The encoded form keeps every byte of a name that is not UTF-8.
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

void PathEdit::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void PathEdit::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void PathEdit::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  event->acceptProposedAction();
  if (urls.size() != 1) return;
  std::string path = LocalPathBytes(urls.front());
  struct stat st {};
  // Flags of 0 follow symbolic links, so a link to a folder is taken too. Anything else leaves the
  // field unchanged.
  if (path.empty() || Sys().fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return;
  SetBytes(path);
}

}  // namespace varnotel
