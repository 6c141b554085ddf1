// The route groups of the service; ShareServer registers them in this order.
#pragma once

#include "server/share_service.h"

#include <httplib.h>

namespace norv::server {

void registerApiRoutes(httplib::Server& http, ShareService& service);
void registerUploadRoutes(httplib::Server& http, ShareService& service);
void registerLinkRoutes(httplib::Server& http, ShareService& service);
// Last: the share pages match any single path segment.
void registerWebRoutes(httplib::Server& http, ShareService& service);

} // namespace norv::server
