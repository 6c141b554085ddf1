#pragma once
// The view-models of the window's pages, made by the shell on a page's first visit.
#include <QObject>
#include <QString>

namespace norv::app {

class AppContext;

// nullptr for a page that has no view-model (yet).
QObject* makePageModel(AppContext& context, const QString& route);

} // namespace norv::app
