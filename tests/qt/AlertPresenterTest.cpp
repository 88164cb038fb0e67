/*
 * Opens real modal boxes through QtAlertPresenter and checks which answer comes back for a pressed
 * or closed box. runAlert returns only after the box is gone, so a test calls pressWhenShown
 * first; its timer then fires inside the box's own event loop, records the text and title, and
 * ends the box. The recorded strings are read after runAlert returns.
 */
#include "ui/qt/QtAlertPresenter.h"

#include "qt/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

namespace {

// Uses the suite's application when one exists; otherwise one for this test only.
class AlertPresenterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        own_ = testsupport::ensureApplication();
    }

    // Presses the button titled `text` on the box once it is showing; with an empty
    // text, closes the box instead.
    QString pressWhenShown(const QString& text)
    {
        // On the heap and without a parent, because this method returns before the box exists; the
        // timer deletes itself once it has found a box.
        auto* timer = new QTimer;
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, [this, timer, text] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The box is not up yet, so the timer keeps running and looks again after 10 ms.
            if (!box)
                return;
            shownText_ = box->text();
            shownTitle_ = box->windowTitle();
            // Stopped before the box is ended, so this timer cannot act on the next case's box.
            // Deletion is deferred because the code is running in the timer's own signal.
            timer->stop();
            timer->deleteLater();
            if (text.isEmpty()) {
                box->reject();
                return;
            }
            // The label must match exactly. With no match nothing ends the box, and runAlert keeps
            // waiting.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == text)
                    button->click();
        });
        timer->start();
        return text;
    }

    QString shownText_, shownTitle_;

private:
    std::unique_ptr<QApplication> own_;
};

TEST_F(AlertPresenterTest, AnswersTheButtonPressed)
{
    struct Case {
        const char* press;
        int expected;
    } cases[] = {
        {"Yes", AlertPresenter::DefaultReturn},
        {"No", AlertPresenter::AlternateReturn},
        {"Force", AlertPresenter::OtherReturn},
        {"", AlertPresenter::AlternateReturn}, // closed
    };
    QtAlertPresenter presenter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        pressWhenShown(c.press);
        EXPECT_EQ(presenter.runAlert("Pellwin", "Try <b>again</b> at 100%?", "Yes", "No", "Force"),
                  c.expected);
        EXPECT_EQ(shownTitle_, "Pellwin");
        // The tags and the percent sign must come out as they went in, so the message is treated
        // neither as a format nor as something to escape.
        EXPECT_EQ(shownText_, "Try <b>again</b> at 100%?");
    }
}

// Escape or closing the box keeps what there is, whichever button says so.
TEST_F(AlertPresenterTest, ClosingTheBoxNeverPicksADestructiveAnswer)
{
    // An empty third label makes a box of two buttons. The expected answer follows the labels and
    // not their places: Cancel gives DefaultReturn when first and OtherReturn when third, and
    // without a Cancel, Keep wins over Delete and Review Unsaved over Quit Anyway.
    struct Case {
        const char* defaultButton;
        const char* alternate;
        const char* other;
        int expected;
    } cases[] = {
        {"Cancel", "Delete", "", AlertPresenter::DefaultReturn},                        // delete a mailbox
        {"Save", "Don't save", "Cancel", AlertPresenter::OtherReturn},                  // close a draft
        {"Review Unsaved", "Quit Anyway", "Cancel", AlertPresenter::OtherReturn},       // quit
        {"Review Unsaved", "Quit Anyway", "", AlertPresenter::DefaultReturn},
        {"Delete", "Keep", "", AlertPresenter::AlternateReturn},
    };
    QtAlertPresenter presenter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alternate);
        pressWhenShown("");
        EXPECT_EQ(presenter.runAlert("Pellwin", "Sure?", c.defaultButton, c.alternate, c.other), c.expected);
    }
}

TEST_F(AlertPresenterTest, ASingleButtonBoxAnswersTheDefault)
{
    QtAlertPresenter presenter;
    pressWhenShown("");
    EXPECT_EQ(presenter.runAlert("Pellwin", "ERROR: no host", "OK", "", ""),
              AlertPresenter::DefaultReturn);
}

} // namespace
