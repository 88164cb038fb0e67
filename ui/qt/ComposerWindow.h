// The compose window: address and subject fields, the text, and the deliver, save, mail-type,
// read-receipt, include and reply buttons; an Edit menu (undo and redo), a Format menu and
// formatting bar for rich mail types, the font panel and printing. It draws Composer's state
// and forwards every action to it (formatting to FormattingController); the composer decides
// when the window closes and deletes it through its view. Its frame is kept under "Composer".
#pragma once

#include "foundation/PDNotification.h"
#include "ui/Composer.h"
#include "ui/FormattingController.h"
#include "ui/qt/RichTextDocument.h"

#include <QColor>
#include <QFont>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAction;
class QComboBox;
class QFontComboBox;
class QLineEdit;
class QMenuBar;
class QPrinter;
class QPushButton;
class QTextEdit;
class QToolBar;
class QToolButton;
class SpellingHighlighter;

class ComposerWindow : public QWidget {
    Q_OBJECT
public:
    explicit ComposerWindow(Composer& composer, QWidget* parent = nullptr);
    ~ComposerWindow() override;

    // The view the composer owns; it deletes this window when the composer goes.
    static std::unique_ptr<ComposerView> makeView(Composer& composer);
    // Opens a composer with its window (the main window's Compose command).
    static std::shared_ptr<Composer> openComposer(std::shared_ptr<ComposerSource> source = nullptr);
    // A saved draft in a composer of its own, or the composer already going on with it
    // brought to the front.
    static std::shared_ptr<Composer> openDraft(const MessagePtr& draft);
    // The focused compose window's composer, else the last one opened; for the address book.
    static std::shared_ptr<Composer> activeComposer();

    // What the "Attach..." button asks for the files to attach; a file dialog unless set.
    using FileChooser = std::function<QStringList(QWidget* parent)>;
    static void setFileChooser(FileChooser chooser);
    // What the font panel, the colour button and printing ask the user; dialogs unless set.
    // A chooser answers nullopt, and the print setup false, when the user cancels.
    using FontChooser = std::function<std::optional<QFont>(QWidget* parent, const QFont& current)>;
    using ColorChooser = std::function<std::optional<QColor>(QWidget* parent, const QColor& current)>;
    using PrintSetup = std::function<bool(QPrinter& printer, QWidget* parent)>;
    static void setFontChooser(FontChooser chooser);
    static void setColorChooser(ColorChooser chooser);
    static void setPrintSetup(PrintSetup setup);

    Composer& composer() const { return composer_; }
    // Attaches the files at the insertion point, in order, as the button and a drop do.
    void attachFiles(const QStringList& paths);

    // The controls, for the window's tests.
    QLineEdit* toField() const { return toField_; }
    QLineEdit* ccField() const { return ccField_; }
    QLineEdit* bccField() const { return bccField_; }
    QLineEdit* subjectField() const { return subjectField_; }
    QTextEdit* textView() const { return textView_; }
    QPushButton* deliverButton() const { return deliverButton_; }
    QPushButton* saveButton() const { return saveButton_; }
    QToolButton* mailTypeButton() const { return mailTypeButton_; }
    QToolButton* readReceiptButton() const { return readReceiptButton_; }
    QPushButton* attachButton() const { return attachButton_; }
    QMenuBar* menuBar() const { return menuBar_; }
    QToolBar* formatBar() const { return formatBar_; }
    QAction* formatAction(FormattingController::Command command) const { return formatActions_.at(command); }
    // The button on the formatting bar for a command.
    QToolButton* formatButton(FormattingController::Command command) const { return formatButtons_.at(command); }
    QFontComboBox* fontFamilyBox() const { return fontFamilyBox_; }
    QComboBox* fontSizeBox() const { return fontSizeBox_; }
    QAction* colorAction() const { return colorAction_; }
    QAction* fontPanelAction() const { return fontPanelAction_; }
    QAction* printAction() const { return printAction_; }
    QAction* undoAction() const { return undoAction_; }
    QAction* redoAction() const { return redoAction_; }
    SpellingHighlighter* spellingHighlighter() const { return highlighter_; }

    // Runs one formatting command on the text and selection as the window shows them.
    void format(const std::function<void(FormattingController&)>& command);
    // The font panel (orderFrontFontPanel:), the text colour and printing (performPrint:).
    void orderFrontFontPanel();
    void chooseColor();
    // Prints the fields and the text; false when the user cancelled.
    bool performPrint();
    // Undo and redo in the field or text that has the focus (the text when none has).
    void undo();
    void redo();

    // From the composer's view.
    void showFields();
    void showText();
    void showTitle();
    void showControls();
    void focusTo();
    void focusText();

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void textEdited();
    void selectionMoved();
    // The composer's text as the window shows it now.
    PDRichText shownText() const;
    RichTextDocument::Options documentOptions() const;
    void completeField(QLineEdit* field, Composer::Field which);
    void buildMenus();
    void buildFormatBar();
    QAction* addFormatAction(FormattingController::Command command, const QString& title, const QString& button,
                             const QKeySequence& shortcut = {});
    // The formatting controls follow the selection's attributes and the mail type.
    void showFormatState();
    void fieldEdited(QLineEdit* field, void (Composer::*set)(const std::string&),
                     const std::string& (Composer::*get)() const);
    QWidget* focusedEditor() const;
    void saveFrame();
    // The underline follows CheckSpelling, also when it changes while the window is open.
    void followSpellingPreference();

    Composer& composer_;
    QLineEdit* toField_;
    QLineEdit* ccField_;
    QLineEdit* bccField_;
    QLineEdit* subjectField_;
    QTextEdit* textView_;
    QPushButton* deliverButton_;
    QPushButton* saveButton_;
    QToolButton* mailTypeButton_;
    QToolButton* readReceiptButton_;
    QPushButton* attachButton_;
    QMenuBar* menuBar_ = nullptr;
    QToolBar* formatBar_ = nullptr;
    std::map<FormattingController::Command, QAction*> formatActions_;
    std::map<FormattingController::Command, QToolButton*> formatButtons_;
    QFontComboBox* fontFamilyBox_ = nullptr;
    QComboBox* fontSizeBox_ = nullptr;
    QAction* colorAction_ = nullptr;
    QAction* fontPanelAction_ = nullptr;
    QAction* printAction_ = nullptr;
    QAction* undoAction_ = nullptr;
    QAction* redoAction_ = nullptr;
    SpellingHighlighter* highlighter_ = nullptr;
    PDObserverToken preferenceObserver_;
    bool programmatic_ = false;
    bool placing_ = false;
    // The text is shown through a rich document (a rich mail type, or attachments held).
    bool richShown_ = false;
};
