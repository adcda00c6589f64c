// The plug-in's export for renderers outside the host: create_instance,
// found by its plain name in the plug-in library. Outside the host nothing
// ran the plug-in's start, so every call first starts the embedded wx
// application (once per process, whatever the threads); only the 2023 build
// passes requests for the sibling product's volumes to its provider.
#include "C4D/ui/wx_app.h"
#include "Core/framework/api_factories.h"

namespace {

constexpr nbx::SiblingForwarding kSibling =
    NBX_SDK_API >= 2023000 ? nbx::SiblingForwarding::On : nbx::SiblingForwarding::Off;

}  // namespace

extern "C" __attribute__((visibility("default"))) nbl::api::Base* create_instance(int type) {
    return nbx::create_api_instance(type, &nbx::init_wx, kSibling);
}
