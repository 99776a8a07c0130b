// The resources themselves are compiled in by qt_add_resources; a static
// library still needs one translation unit of its own.
namespace tb {
int resourcesAnchor = 0;
} // namespace tb
