// Destructors of the graph runtime's own attribute classes.
#include "rtgraph/reflect_types.h"

namespace rt_graph {

HXReshapeLikeAttr::~HXReshapeLikeAttr() = default;
HXConstOpAttr::~HXConstOpAttr() = default;

}  // namespace rt_graph
