# The clustering run from R against the program zelvar02-cluster on the same data: the same
# fits (status and BIC of every model and G, to a relative 1e-8) and the same chosen model and
# G. Both run the same run layer; the program reads the CSV file itself, R through read.csv.
#
# Usage: Rscript compare_program.R PROGRAM DATA.csv LIBRARY_DIR
args <- commandArgs(trailingOnly = TRUE)
program <- args[1]
data <- args[2]
library(zelvar02, lib.loc = args[3])

json <- tempfile(fileext = ".json")
status <- system2(program, c(shQuote(data), "--json", shQuote(json), "--threads", "2",
                             "--quiet"), stdout = FALSE)
stopifnot(status == 0L)
lines <- readLines(json)
fits <- grep('^[[:space:]]*[{]"model": ', lines, value = TRUE)
model <- sub('.*"model": "([A-Z]+)".*', "\\1", fits)
G <- sub('.*"G": ([0-9]+),.*', "\\1", fits)
text <- sub('.*"bic": ([^,}]+).*', "\\1", fits)
bic <- suppressWarnings(as.numeric(ifelse(text == "null", NA, text)))
best <- grep('^[[:space:]]*"best": ', lines, value = TRUE)

fit <- zelvar_cluster(read.csv(data), threads = 2L)
ours <- fit$bic[cbind(G, model)]
stopifnot(length(fits) == length(fit$bic), identical(is.na(ours), is.na(bic)),
          all(abs(ours - bic) <= 1e-8 * abs(bic), na.rm = TRUE),
          identical(sub('.*"model": "([A-Z]+)".*', "\\1", best), fit$best$model),
          identical(as.integer(sub('.*"G": ([0-9]+),.*', "\\1", best)), fit$best$G))
cat(sprintf("R and the program agree on %d fits (%d usable); best %s with G = %d\n",
            length(fits), sum(!is.na(bic)), fit$best$model, fit$best$G))
