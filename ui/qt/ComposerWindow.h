// The compose window: address and subject fields, the text, and the deliver, save, mail-type,
// read-receipt, include and reply buttons. It draws Composer's state and forwards every
// action to it; the composer decides when the window closes and deletes it through its view.
#pragma once

#include "ui/Composer.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QLineEdit;
class QPushButton;
class QTextEdit;
class QToolButton;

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

    // From the composer's view.
    void showFields();
    void showText();
    void showTitle();
    void showControls();
    void focusTo();
    void focusText();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void textEdited();
    void selectionMoved();
    // The composer's text as the window shows it now.
    PDRichText shownText() const;
    void completeField(QLineEdit* field, Composer::Field which);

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
    bool programmatic_ = false;
    // The text is shown through a rich document (a rich mail type, or attachments held).
    bool richShown_ = false;
};
