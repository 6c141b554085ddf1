#include "app/page_models.h"

#include "app/app_context.h"
#include "app/queue_view_model.h"
#include "app/records_view_model.h"

namespace norv::app {

QObject* makePageModel(AppContext& context, const QString& route) {
    // One line per page with a view-model, e.g.:
    //   if (route == QLatin1String("compose")) return new ComposeViewModel(context);
    if (route == QLatin1String("records")) return new RecordsViewModel(context);
    if (route == QLatin1String("queue")) return new QueueViewModel(context);
    return nullptr;
}

} // namespace norv::app
