#pragma once
// The export layer's access to the services of the application object: each
// builds the object on first use (ensureReady has done so before any export's
// body runs). An export file includes this header and the header of each
// service it calls, never the application object's own header.

namespace ServerModel {
class ConfigurationService;
class EngineeringService;
class NetworkService;
class RecordingService;
class SensingService;
class SessionService;
class SettingsService;
class StimulationService;
}  // namespace ServerModel

namespace KestLib::Export {

// Builds the application object (throws what its construction throws).
void buildApplication();
// The session service when the application object exists, else nullptr.
ServerModel::SessionService* existingSessions();

ServerModel::SessionService& sessions();
ServerModel::ConfigurationService& configuration();
ServerModel::SettingsService& settings();
ServerModel::SensingService& sensing();
ServerModel::StimulationService& stimulation();
ServerModel::EngineeringService& engineering();
ServerModel::RecordingService& recordings();
ServerModel::NetworkService& network();

}  // namespace KestLib::Export
