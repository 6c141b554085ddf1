/*
 * Maps a page's route name, compared exactly and with case, to a view-model built on the shared
 * context.
 */
#include "app/page_models.h"

#include "app/app_context.h"
#include "app/compose_view_model.h"
#include "app/devices_view_model.h"
#include "app/queue_view_model.h"
#include "app/records_view_model.h"
#include "app/settings_view_model.h"

namespace norv::app {

// Each call makes a new object and keeps no record of it, so asking twice for one route gives two
// separate view-models.
QObject* makePageModel(AppContext& context, const QString& route) {
    // One line per page with a view-model.
    if (route == QLatin1String("compose")) return new ComposeViewModel(context);
    if (route == QLatin1String("records")) return new RecordsViewModel(context);
    if (route == QLatin1String("queue")) return new QueueViewModel(context);
    if (route == QLatin1String("devices")) return new DevicesViewModel(context);
    if (route == QLatin1String("settings")) return new SettingsViewModel(context);
    return nullptr;
}

} // namespace norv::app
