/*
 * Hands out the services by reference from the one application object, which app() fetches for
 * each call. existingSessions() is the exception: it asks for the existing object, so it never
 * causes construction.
 */
#include "api/Application.h"

#include "core/ServerApplication.h"

namespace KestLib::Export {
namespace {
ServerModel::ServerApplication& app() {
    return ServerModel::ServerApplication::getInstance();
}
}  // namespace

void buildApplication() {
    // The returned reference is dropped because only the construction matters here; what it throws
    // reaches ensureReady.
    app();
}

// Callers must handle nullptr, as noteLostLink does.
ServerModel::SessionService* existingSessions() {
    auto* a = ServerModel::ServerApplication::existingInstance();
    return a ? &a->sessions() : nullptr;
}

ServerModel::SessionService& sessions() {
    return app().sessions();
}
ServerModel::ConfigurationService& configuration() {
    return app().configuration();
}
ServerModel::SettingsService& settings() {
    return app().settings();
}
ServerModel::NetworkService& network() {
    return app().network();
}
ServerModel::RecordingService& recordings() {
    return app().recordings();
}

ServerModel::SensingService& sensing() {
    return app().sensing();
}
ServerModel::StimulationService& stimulation() {
    return app().stimulation();
}
ServerModel::EngineeringService& engineering() {
    return app().engineering();
}

}  // namespace KestLib::Export
