// Replaced by the emulator sources.
namespace kestsim {
int placeholder() { return 0; }
}  // namespace kestsim
