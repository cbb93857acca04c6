#pragma once

// The families made when the page is made, from figures kept outside the
// registry. Private to the metrics module.

#include <prometheus/metric_family.h>

#include <vector>

namespace metrics {

// The request counts and the duration histogram, summed over the threads.
void appendRequestFamilies(std::vector<prometheus::MetricFamily>& out);

// The standard process_ figures, read from the kernel now.
void appendProcessFamilies(std::vector<prometheus::MetricFamily>& out);

}  // namespace metrics
