// The need links of a status picture as a graph, for the rules of need and
// stop. The supervisor stops a service that is not wanted by hand when its
// last link goes, and a link goes only when the service that needs ends. So
// a circle of links (a service that needs itself, or two that need each
// other) never ends by itself, and a link from a service that has already
// ended stays until that service runs and ends again. These functions answer
// from the picture what the supervisor would do, so that kx refuses to make
// a circle, ends a service kept only through itself, and says "it stops
// when they end" only of a service that will.
#pragma once

#include <string_view>

#include "status_reader.h"
#include "text.h"

// True when "name needs dependency" would close a circle: dependency is
// name, or needs it through the links already there. The circle, from the
// dependency back to name, goes into chain ("b needs c, c needs a").
bool closes_circle(const StatusPicture& picture, std::string_view name,
                   std::string_view dependency, Text& chain);

// True when nothing but itself keeps the service, once its mark of "by
// hand" is cleared: were it to end, every service that needs it would have
// ended too (they had ended already, or they end because it ended and they
// were kept only through it). Such a service is ended rather than left to a
// wait that never ends.
bool kept_only_through_itself(const StatusPicture& picture, const StatusLine& service);

// True when the service, not wanted by hand, stops once the running
// services that need it have ended: no circle through it and no link from
// a service that has ended keeps it.
bool stops_when_needers_end(const StatusPicture& picture, const StatusLine& service);
