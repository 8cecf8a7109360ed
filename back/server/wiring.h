// Where the subsystems meet: the context each subsystem's handlers work on,
// built once from the server's stores and settings when its routes are built.
#pragma once

#include "back/accounts/accounts_routes.h"
#include "back/collect/collect_routes.h"
#include "back/images/images_routes.h"
#include "back/library/library_routes.h"
#include "back/risk/risk_routes.h"
#include "back/server/frame_routes.h"
#include "back/upload/upload_routes.h"

namespace kelo {

class Server;

// Thread-safe as its parts are: each context only refers to stores that guard
// themselves, to fields that are constant once serving begins, and to the
// configuration together with the mutex that guards it.
struct SubsystemContexts {
  explicit SubsystemContexts(Server& s);

  LibraryContext library;
  FrameContext frame;
  AccountsContext accounts;
  UploadContext upload;
  ImagesContext images;
  RiskContext risk;
  CollectContext collect;
};

}  // namespace kelo
