/*
 * Bridges a checker that works on UTF-8 byte ranges and a Qt document that counts UTF-16 units. Qt
 * calls highlightBlock for a changed block, and the byte ranges found there are turned into
 * underlined spans. actionsAt goes the other way, from document position to byte offset to word,
 * then back to positions for the replacement. Both use the shared checker_, which may be null.
 */
#include "ui/qt/SpellingHighlighter.h"

#include "ui/SpellChecker.h"

#include <QAction>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>

namespace {

// The UTF-16 position in the text of a byte offset of its UTF-8 form.
int characterPosition(const QByteArray& utf8, std::size_t offset)
{
    // Decodes just the bytes before the offset and counts the result: in "é ab", byte 3 gives 2,
    // as é takes two bytes. The offset must fall between characters.
    return static_cast<int>(QString::fromUtf8(utf8.constData(), static_cast<qsizetype>(offset)).size());
}

} // namespace

SpellingHighlighter::SpellingHighlighter(QTextDocument* document, std::shared_ptr<SpellChecker> checker)
    : QSyntaxHighlighter(document), checker_(std::move(checker))
{
}

void SpellingHighlighter::setChecker(std::shared_ptr<SpellChecker> checker)
{
    // Setting the same checker again would otherwise recheck the whole document.
    if (checker == checker_)
        return;
    checker_ = std::move(checker);
    rehighlight();
}

void SpellingHighlighter::highlightBlock(const QString& text)
{
    if (!checker_)
        return;
    QByteArray utf8 = text.toUtf8();
    QTextCharFormat misspelt;
    misspelt.setUnderlineStyle(QTextCharFormat::SpellCheckUnderline);
    misspelt.setUnderlineColor(Qt::red);
    for (const PDTextRange& range : checker_->misspelledRanges(std::string_view(utf8.constData(), utf8.size()))) {
        int start = characterPosition(utf8, range.location);
        setFormat(start, characterPosition(utf8, range.end()) - start, misspelt);
    }
}

QList<QAction*> SpellingHighlighter::actionsAt(QTextEdit* view, int position, QObject* parent)
{
    QList<QAction*> actions;
    if (!checker_ || !view)
        return actions;
    QTextBlock block = view->document()->findBlock(position);
    QByteArray utf8 = block.text().toUtf8();
    std::string_view text(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // The position is made relative to the block before conversion, since the checker sees only
    // this block's text.
    std::size_t offset = static_cast<std::size_t>(block.text().left(position - block.position()).toUtf8().size());
    PDTextRange word = SpellChecker::wordAt(text, offset);
    std::string spelt(text.substr(word.location, word.length));
    if (word.length == 0 || checker_->isCorrect(spelt))
        return actions;

    int start = block.position() + characterPosition(utf8, word.location);
    int end = block.position() + characterPosition(utf8, word.end());
    for (const std::string& suggestion : checker_->suggestions(spelt)) {
        QString replacement = QString::fromUtf8(suggestion.data(), static_cast<qsizetype>(suggestion.size()));
        auto* action = new QAction(replacement, parent);
        // start and end are fixed when the action is built, so they fit only while the text up to
        // the word's end is unchanged.
        connect(action, &QAction::triggered, view, [view, start, end, replacement] {
            QTextCursor cursor(view->document());
            cursor.setPosition(start);
            cursor.setPosition(end, QTextCursor::KeepAnchor);
            cursor.insertText(replacement);
            view->setTextCursor(cursor);
        });
        actions.append(action);
    }
    auto* separator = new QAction(parent);
    separator->setSeparator(true);
    actions.append(separator);
    auto* add = new QAction(tr("Add to Dictionary"), parent);
    // Capturing the checker keeps it alive and adds the word to the one that rejected it, even
    // after setChecker.
    connect(add, &QAction::triggered, this, [this, checker = checker_, spelt] {
        checker->addToPersonalDictionary(spelt);
        rehighlight();
    });
    actions.append(add);
    return actions;
}
