// Small widgets of the main dialog: the coloured buttons and the directory
// fields that keep the bytes of the path beside its display.
#pragma once

#include <QLineEdit>
#include <QPushButton>
#include <string>

namespace varnotel {

// A button that paints its own face: the face colour, a darker face while
// it is held down, and its text centred in white.
class ColouredButton : public QPushButton {
  Q_OBJECT
 public:
  struct Look {
    QColor face;
    QColor pressed_face;
    QColor text = Qt::white;
    QColor pressed_text = Qt::white;
    QString painted_text;  // empty: the button's own text
    bool large_font = false;  // "Arial Black", 24 pixels
  };
  ColouredButton(const QString& text, const Look& look, QWidget* parent);

  // The font the text is painted in.
  QFont PaintFont() const;
  // The large font's pixel size at which the text fits the face, the
  // limit left aside.
  int FittingPixels() const;
  // Buttons that stand side by side paint their texts at one size, the
  // smallest that fits each; 0 for none.
  void SetPixelLimit(int pixels);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString ShownText() const { return look_.painted_text.isEmpty() ? text() : look_.painted_text; }
  Look look_;
  int pixel_limit_ = 0;
};

// A directory field. The bytes of the path are kept as given (command
// line, settings, drop, picker); only a user's typing replaces them with
// the encoding of the typed text. Accepts a single dropped directory.
class PathEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit PathEdit(QWidget* parent);
  void SetBytes(const std::string& bytes);
  const std::string& Bytes() const { return bytes_; }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::string bytes_;
};

// The local path of a dropped item as bytes, or empty when the item is not
// a local file.
std::string LocalPathBytes(const QUrl& url);

}  // namespace varnotel
