// The editor of a search's exclusion patterns: one list for Directory A and
// one for Directory B, one pattern a line, checked before it is taken.
#pragma once

#include <QDialog>
#include <QPlainTextEdit>
#include <array>
#include <functional>
#include <string>

namespace varnotel {

class ExclusionEditor : public QDialog {
  Q_OBJECT
 public:
  // texts: the two lists as the user wrote them (comments and empty lines
  // kept), A's first.
  ExclusionEditor(const std::array<std::string, 2>& texts, QWidget* parent);

  // The lists as they stand. Window thread.
  std::array<std::string, 2> Texts() const;

  // Replaces the box that names an unusable pattern (tests); it gets the
  // text of the box.
  void SetProblemHandlerForTest(std::function<void(const QString&)> handler) { problem_ = std::move(handler); }

  // OK: taken only when every pattern can be used; else a box names the
  // first that cannot, and the editor stays open.
  void accept() override;

 private:
  void AddJunk();

  std::array<QPlainTextEdit*, 2> lists_{};
  std::function<void(const QString&)> problem_;
};

}  // namespace varnotel
