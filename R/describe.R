# A simulation's settings (from check_settings()) in words, its history
# told forward in time, as the field tells it. Alone, for titles: the model
# and the history, "Coalescent, growth from 100 to 1000 at generation 500"
# (size 1000 back to generation 500, 100 beyond) or "Coalescent, size
# 1000". With a number of `genealogies`, the genealogies of these
# settings: "Coalescent genealogy of 10 lineages in a population that grew
# from 100 to 1000 gene copies at generation 500 before the present", or
# for 200, "200 coalescent genealogies of 10 lineages in a population of
# 1000 gene copies".
describe_settings <- function(settings, genealogies = NULL) {
  label <- model_registry[[settings$model]]$label
  grew <- settings$size_before > settings$size_after
  if (is.null(genealogies)) {
    history <- if (one_size(settings)) {
      sprintf("size %s", format(settings$size_after))
    } else {
      sprintf("%s from %s to %s at generation %s", if (grew) "growth" else "decline",
        format(settings$size_after), format(settings$size_before), format(settings$change_time))
    }
    return(sprintf("%s, %s", capitalised(label), history))
  }
  population <- if (one_size(settings)) {
    paste("a population of", gene_copies(settings$size_after))
  } else {
    sprintf("a population that %s from %s to %s at generation %s before the present",
      if (grew) "grew" else "shrank", format(settings$size_after),
      gene_copies(settings$size_before), format(settings$change_time))
  }
  what <- if (genealogies == 1L) {
    paste(capitalised(label), "genealogy")
  } else {
    sprintf("%d %s genealogies", genealogies, label)
  }
  sprintf("%s of %d lineages in %s", what, settings$n, population)
}

# Whether one population size holds throughout: the sizes are equal, or the
# change comes before the first merge can (Wright-Fisher generation g uses
# the size before while g < change_time).
one_size <- function(settings) {
  settings$size_before == settings$size_after || settings$change_time == 0 ||
    (settings$model == "wright_fisher" && settings$change_time <= 1)
}

gene_copies <- function(size) paste(size, if (size == 1) "gene copy" else "gene copies")

capitalised <- function(word) paste0(toupper(substring(word, 1L, 1L)), substring(word, 2L))
