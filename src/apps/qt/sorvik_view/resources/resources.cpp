// The resources of this library are registered by the objects that Qt's
// resource compiler adds to every program that links it; nothing to do here.
namespace sorvik::view::resources {
int anchor() { return 0; }
}  // namespace sorvik::view::resources
