// One QApplication for the UI tests, rendered offscreen with the software backend so pixels and
// text widths are the same on every machine; Qt's warnings are recorded for the tests to check.
#include "tests/ui/ui_fixture.h"

#include "app/qml/qml_setup.h"

#include <QApplication>
#include <QQuickWindow>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    norv::app::prepareQuickStyle();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication app(argc, argv);
    norv::app::applyAppFont(app);
    norv::test::installMessageRecorder();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
