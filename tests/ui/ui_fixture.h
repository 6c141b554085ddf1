#pragma once
// The real window (Main.qml) over a real app state on a temporary data folder, in this process.
#include "tests/app/app_fixture.h"

#include "manage/mem_manager.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

namespace norv::test {

void installMessageRecorder();
// Warnings and worse recorded since the last call.
QStringList takeRecordedMessages();

// Items whose text does not fit: a text that neither wraps nor elides and is wider than its item, or
// an item that reaches past the window's right or bottom edge. One line per problem.
QStringList layoutProblems(QQuickWindow& window);
// Every visible text of the window, in item order.
QStringList visibleTexts(QQuickWindow& window);
QQuickItem* findItem(QQuickItem* root, const QString& objectName);

// The person in the Memory page's file dialog: each dialog takes the next answer (a path, or nothing
// for Cancel); a dialog without an answer left is cancelled.
class QueuedFilePicker : public manage::MemFilePicker {
public:
    QCoro::Task<std::optional<QString>> pickTextDocument() override {
        ++asked;
        std::optional<QString> answer;
        if (!answers.isEmpty()) answer = answers.takeFirst();
        co_return answer;
    }
    QList<std::optional<QString>> answers;
    int asked = 0;
};

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Loads the window at a size; the app's start-up sequence has run.
    void load(int width = 1080, int height = 760, const QString& apiBase = QString());
    void resize(int width, int height);
    // Renders and saves build/screenshots/<name>.png; returns the image.
    QImage screenshot(const QString& name);

    std::shared_ptr<QueuedFilePicker> filePicker = std::make_shared<QueuedFilePicker>();
    std::unique_ptr<AppEnv> env;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
};

} // namespace norv::test
