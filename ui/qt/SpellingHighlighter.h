// Spell checking as you type in a text document: misspelt words get a red wavy underline
// drawn over their own format (the document's formats stay as they are), and the word
// under the context menu offers its suggestions and "Add to Dictionary".
#pragma once

#include <QList>
#include <QSyntaxHighlighter>

#include <memory>

class QAction;
class QTextEdit;
class SpellChecker;

class SpellingHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    // No checker: nothing is underlined.
    SpellingHighlighter(QTextDocument* document, std::shared_ptr<SpellChecker> checker);

    SpellChecker* checker() const { return checker_.get(); }
    void setChecker(std::shared_ptr<SpellChecker> checker);

    // For the misspelt word at the document position: one action per suggestion, which
    // puts it in the word's place as an edit the user can undo, then "Add to Dictionary".
    // Empty when the position is in no misspelt word.
    QList<QAction*> actionsAt(QTextEdit* view, int position, QObject* parent);

protected:
    void highlightBlock(const QString& text) override;

private:
    std::shared_ptr<SpellChecker> checker_;
};
