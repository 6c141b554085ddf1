// The peer of the start-up comparison: a bare Qt Quick window of the same size, built with the same Qt
// and the same Quick Controls style, that prints the moment of its first frame and then idles.
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <cstdio>

int main(int argc, char** argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(QByteArrayLiteral("import QtQuick\n"
                                      "import QtQuick.Controls.Basic\n"
                                      "ApplicationWindow { width: 1080; height: 760; visible: true; title: \"Bare\"\n"
                                      "  Label { anchors.centerIn: parent; text: \"Hello\" } }\n"));
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!window) return 1;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            std::printf("first-frame %lld\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()));
            std::fflush(stdout);
        },
        Qt::SingleShotConnection);
    return app.exec();
}
