# The package's help page: every kind of error the R functions raise is
# listed under "Errors", and every kind listed is raised somewhere.

test_that("the help's Errors section lists exactly the kinds the code raises", {
  ns <- asNamespace("quillbrook")
  kinds <- character()
  walk <- function(e) {
    if (is.call(e)) {
      if (identical(e[[1L]], as.name("abort")) && is.character(e$class)) kinds <<- c(kinds, e$class)
      for (a in as.list(e)[-1L]) if (!missing(a)) walk(a)
    }
  }
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, envir = ns)
    if (is.function(f) && !is.primitive(f)) walk(body(f))
  }
  # the replay entries are functions inside a list
  for (entry in ns$replay_setups) for (f in entry) walk(body(f))
  kinds <- sort(unique(kinds))
  rd <- paste(as.character(tools::Rd_db("quillbrook")[["quillbrook-package.Rd"]]), collapse = "")
  section <- sub("(?s).*\\\\section\\{Errors\\}(.*?)\\\\section\\{.*", "\\1", rd, perl = TRUE)
  # each item names its kinds before its colon: \item \code{group}, \code{pair}: ...
  heads <- regmatches(section, gregexpr("\\\\item[^:]*:", section, perl = TRUE))[[1L]]
  listed <- unlist(regmatches(heads, gregexpr("(?<=\\\\code\\{)[a-z_]+(?=\\})", heads, perl = TRUE)))
  expect_setequal(listed, kinds)
})

test_that("citation() cites this version of the package and the methods it builds on", {
  cit <- expect_silent(citation("quillbrook"))
  expect_length(cit, 3L)
  expect_identical(unclass(cit)[[1L]]$note, sprintf("R package version %s", packageVersion("quillbrook")))
  expect_identical(vapply(unclass(cit), attr, "", "bibtype"), c("Manual", "Article", "Article"))
  # each entry prints as text and as BibTeX without a missing field
  text <- format(cit, style = "text")
  expect_false(any(grepl("\\bNA\\b|NULL", text)))
  expect_length(grep("^@", toBibtex(cit)), 3L)
})
