#pragma once

#include <string>
#include <vector>

#include "store/RecordStore.h"

namespace httplib {
struct Request;
}

namespace web {

// The filter of the trail page and its CSV as the request gives it, and the query text that
// repeats it.
struct TrailRequest {
    TrailFilter filter;
    std::string roomText, fromText, toText, operation, result, desk, guest, registerId, cardText;
    // A value the filter leaves out, in words for the page.
    std::vector<std::string> problems;

    std::string Query() const;
};

// Reads the filter parameters; with `store`, a PMS room number stands for its lock's room key.
// Throws what the store throws.
TrailRequest ReadTrailRequest(const httplib::Request& request, RecordStore* store);

}  // namespace web
