#include "app/page_models.h"

#include "app/app_context.h"

namespace norv::app {

QObject* makePageModel(AppContext& context, const QString& route) {
    (void)context;
    // One line per page with a view-model, e.g.:
    //   if (route == QLatin1String("compose")) return new ComposeViewModel(context);
    (void)route;
    return nullptr;
}

} // namespace norv::app
