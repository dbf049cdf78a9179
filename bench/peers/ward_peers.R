# Side-by-side peer: base R's hclust(dist(x), "ward.D2") on the data file written by
# ward_peers_driver. Usage: Rscript --vanilla ward_peers.R <data file> <runs> <costs file>
# Prints one line per run (seconds, dist and hclust together), the peak resident set (VmHWM,
# MiB) and the resident set before the data were read, and the largest relative difference
# between its heights and sqrt(2 c) for our costs c (both sorted).
args <- commandArgs(trailingOnly = TRUE)
resident_peak_mib <- function() {
  line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub("VmHWM:", "", line)), " +")[[1]][1]) / 1024
}
before <- resident_peak_mib()
con <- file(args[1], "rb")
header <- readBin(con, "integer", n = 2, size = 4)
x <- matrix(readBin(con, "double", n = header[1] * header[2]), header[1], header[2])
close(con)
for (run in seq_len(as.integer(args[2]))) {
  elapsed <- system.time(tree <- hclust(dist(x), method = "ward.D2"))[["elapsed"]]
  cat(sprintf("%.6f\n", elapsed))
}
cat(sprintf("peak %.1f before %.1f\n", resident_peak_mib(), before))
con <- file(args[3], "rb")
ours <- sort(sqrt(2 * readBin(con, "double", n = header[1] - 1)))
close(con)
theirs <- sort(tree$height)
cat(sprintf("height difference %.3g\n", max(abs(ours - theirs)) / max(theirs)))
