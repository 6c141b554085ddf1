#include "app/page_models.h"

#include "app/app_context.h"
#include "app/compose_view_model.h"

namespace norv::app {

QObject* makePageModel(AppContext& context, const QString& route) {
    // One line per page with a view-model.
    if (route == QLatin1String("compose")) return new ComposeViewModel(context);
    return nullptr;
}

} // namespace norv::app
