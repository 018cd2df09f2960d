#pragma once
// A studio of any size for load runs: libraries, albums, galleries and media
// are made up from their ids when asked for, so nothing of it is stored.

#include "devservice.h"

namespace qs::dev {

struct Shape {
    int libraries = 1;
    int albums = 1;     // per library
    int galleries = 1;  // per album
    int media = 1;      // per gallery
};

// Ids: "lib-<l>", "alb-<l>-<a>", "gal-<l>-<a>-<g>", "med-<l>-<a>-<g>-<m>".
// Adds routes that answer the library tree and the media bytes of a studio of
// that shape on top of the model's (they win over the model's own).
void serve_generated(DevService& service, Shape shape);

}  // namespace qs::dev
