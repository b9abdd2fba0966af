// The dashboard's pages as HTML with SVG drawn here: no script, nothing fetched from
// elsewhere. Every text that comes from the database goes through EscapeHtml.
#pragma once

#include "server/painel_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace velmora::server {

// Text for HTML content and quoted attributes: & < > " ' as entities, and what Printable
// makes of controls and bytes that are not UTF-8.
std::string EscapeHtml(std::string_view text);

std::string RenderPainel(const PainelSnapshot& snapshot, const std::string& csrf);
// The same page for any session, cut where its token goes; WithToken joins it.
std::vector<std::string> RenderPainelParts(const PainelSnapshot& snapshot);
std::string WithToken(const std::vector<std::string>& parts, const std::string& csrf);
// A short page of its own: a title and a paragraph, both plain text.
std::string RenderNotice(const std::string& title, const std::string& text);

// Cumulative lines (offered, applied, failed) of one update from its hours, starting at 0
// at publication.
// created: the publication, in seconds since the epoch; the hours are UTC ones, named on
// the axis in the vendor's zone.
std::string UpdateChart(std::int64_t created, const std::vector<PainelHour>& hours);
// One bar per day.
std::string SeenChart(const std::vector<PainelSeenDay>& days);

} // namespace velmora::server
