/*
 * Matches a selection's id against the catalog's lists; system output, or a chosen output device
 * no longer listed, ends at the default output.
 */
#include "recorder/resolvesource.h"

namespace tb {

namespace {

QString findId(const QList<Device>& devices, const QString& id)
{
    for (const Device& device : devices) {
        if (device.id == id)
            return device.id;
    }
    return {};
}

} // namespace

QString resolveSource(const Selection& selection, const Catalog& catalog)
{
    switch (selection.kind) {
    case SourceKind::Application:
        // An application that is not listed gives an empty string, never the default output.
        return findId(catalog.applications, selection.id);
    case SourceKind::OutputDevice:
        if (catalog.outputs.isEmpty())
            return {};
        if (const QString chosen = findId(catalog.outputs, selection.id); !chosen.isEmpty())
            return chosen;
        break;
    case SourceKind::SystemOutput:
        break;
    }
    if (catalog.defaultOutput.isEmpty())
        return {};
    // The default is looked up too, so an id absent from the outputs gives an empty string.
    return findId(catalog.outputs, catalog.defaultOutput);
}

} // namespace tb
