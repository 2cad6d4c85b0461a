/*
 * Shows the two pattern lists as plain text and hands them back the same way, so what the user
 * typed survives editing. The constructor fills one text box for each side, and Texts() reads both
 * back for the junk button, for the check on OK and for the caller. OK builds throwaway exclusion
 * sets only to test the patterns; the caller reads Texts() once the dialog is accepted.
 */
#include "dialog/exclusion_editor.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "scan/exclusions.h"
#include "window/side.h"

namespace varnotel {
namespace {

QString Decoded(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

ExclusionEditor::ExclusionEditor(const std::array<std::string, 2>& texts, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Varnotel - Exclude");
  setObjectName("ExclusionEditor");
  auto* layout = new QVBoxLayout(this);
  auto* help = new QLabel(
      "One pattern a line, on the path below the directory: * any characters but /, ? one, [abc] one of a set, "
      "** any number of folders. A pattern without / is tried on every name; a final / makes a folder pattern, "
      "and such folders are not read. Lines beginning with # are comments.",
      this);
  help->setWordWrap(true);
  layout->addWidget(help);
  const char* const headings[] = {"Leave out of Directory A (they are not listed):",
                                  "Leave out of Directory B (what is left out there is no copy):"};
  const char* const names[] = {"ExcludeA", "ExcludeB"};
  for (size_t side = 0; side < 2; ++side) {
    layout->addWidget(new QLabel(headings[side], this));
    lists_[side] = new QPlainTextEdit(Decoded(texts[side]), this);
    lists_[side]->setObjectName(names[side]);
    lists_[side]->setLineWrapMode(QPlainTextEdit::NoWrap);
    lists_[side]->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(lists_[side], 1);
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // The action role keeps the editor open: a click emits neither accepted nor rejected.
  QPushButton* junk = buttons->addButton("Add OS and desktop junk to A", QDialogButtonBox::ActionRole);
  junk->setObjectName("AddJunk");
  connect(junk, &QPushButton::clicked, this, &ExclusionEditor::AddJunk);
  connect(buttons, &QDialogButtonBox::accepted, this, &ExclusionEditor::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &ExclusionEditor::reject);
  layout->addWidget(buttons);
  resize(560, 420);
}

std::array<std::string, 2> ExclusionEditor::Texts() const {
  return {lists_[0]->toPlainText().toStdString(), lists_[1]->toPlainText().toStdString()};
}

// Appends to the text itself instead of rebuilding it from the parsed patterns, so comments and
// blank lines stay. Patterns already in A's list are skipped.
void ExclusionEditor::AddJunk() {
  const std::vector<std::string> present = PatternLines(Texts()[0]);
  QString text = lists_[0]->toPlainText();
  for (const std::string& pattern : JunkPatterns()) {
    if (std::find(present.begin(), present.end(), pattern) != present.end()) continue;
    // Without this break, a last line "*.o" with no newline would run together with the first
    // pattern added.
    if (!text.isEmpty() && !text.endsWith('\n')) text += '\n';
    text += Decoded(pattern);
  }
  lists_[0]->setPlainText(text);
}

void ExclusionEditor::accept() {
  const std::array<std::string, 2> texts = Texts();
  for (Side side : kBothSides) {
    ExclusionSet set;
    std::string error;
    for (const std::string& pattern : PatternLines(texts[SideIndex(side)])) {
      if (set.Add(pattern, &error)) continue;
      // The error goes in last, so a "%1" within a pattern is not taken for a place marker.
      const QString text = QString("Directory %1: %2").arg(SideLetter(side)).arg(Decoded(error));
      if (problem_) {
        problem_(text);
      } else {
        QMessageBox::warning(this, "Exclude", text);
      }
      lists_[SideIndex(side)]->setFocus();
      // Returning before QDialog::accept() keeps the accepted signal from being sent, so the
      // caller takes neither list, even if A's passed.
      return;
    }
  }
  QDialog::accept();
}

}  // namespace varnotel
