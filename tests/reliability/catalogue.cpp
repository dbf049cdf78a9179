// The entry-point catalogue and the guarded frames (see catalogue.h).
#include "catalogue.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "frame/entry_points.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has its own nested #if because a preprocessor without __has_feature cannot
// parse the call form, even on the right of a defined() && test.
#define RELIABILITY_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// A compiler that passes both tests defines the macro twice, which is allowed because the two
// definitions are identical.
#define RELIABILITY_ASAN 1
#endif
#ifdef RELIABILITY_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace reliability {
namespace {

// The pointer is removed before the const, so const double* becomes const double and then double.
// The other order would strip only a const on the pointer itself and leave the element const,
// failing the second assertion.
template <class T>
constexpr ArgType type_of() {
  using Element = std::remove_cv_t<std::remove_pointer_t<T>>;
  static_assert(std::is_pointer_v<T>, "every argument is passed by address");
  static_assert(std::is_same_v<Element, int> || std::is_same_v<Element, double>);
  return std::is_same_v<Element, int> ? ArgType::Int : ArgType::Double;
}
template <class T>
constexpr bool const_of() {
  // Looks at the constness of the pointee, not of the pointer: true for const int*, false for
  // int*.
  return std::is_const_v<std::remove_pointer_t<T>>;
}

template <class R, class... Args, std::size_t... I>
void call_with(R (*fn)(Args...), void* const* slots, double* result, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<R>) {
    fn(static_cast<Args>(slots[I])...);
    *result = 0;
  } else {
    *result = fn(static_cast<Args>(slots[I])...);
  }
}

// Splits on spaces into names, each with an optional bracketed size kept as text for
// evaluate_size. "n x[n*p] s" yields n, then x with size "n*p", then s. Types and constness are
// left for make, which takes them from the function's own type.
std::vector<ArgShape> parse_signature(const char* signature) {
  std::vector<ArgShape> args;
  const char* s = signature;
  while (*s) {
    while (*s == ' ') ++s;
    // Trailing spaces would otherwise append an argument with an empty name and upset the count
    // that make checks.
    if (!*s) break;
    ArgShape arg;
    while (*s && *s != ' ' && *s != '[') arg.name += *s++;
    if (*s == '[') {
      int depth = 0;
      ++s;
      // A ']' ends the size only outside parentheses, and the end of the string also stops the
      // scan.
      while (*s && !(*s == ']' && depth == 0)) {
        if (*s == '(') ++depth;
        if (*s == ')') --depth;
        arg.size += *s++;
      }
      if (*s == ']') ++s;
    }
    args.push_back(arg);
  }
  return args;
}

// R and Args are deduced from the function pointer, so types and constness come from the
// declaration and only names and sizes come from the text. Names must be listed in parameter
// order, since the two are matched by position.
template <class R, class... Args>
EntryPoint make(const char* name, const char* group, Family family, R (*fn)(Args...),
                const char* signature) {
  EntryPoint entry{name, group, family, parse_signature(signature)};
  static_assert(sizeof...(Args) <= Frame::kMaxArguments);
  // The count is the only run-time check on the signature. It stops the program while the table is
  // being built, before the loop below could index types and constness out of step with the names.
  if (entry.args.size() != sizeof...(Args)) {
    std::fprintf(stderr, "catalogue: %s has %zu arguments, its signature %zu\n", name,
                 sizeof...(Args), entry.args.size());
    std::abort();
  }
  const ArgType types[] = {type_of<Args>()...};
  const bool constness[] = {const_of<Args>()...};
  for (std::size_t a = 0; a < entry.args.size(); ++a) {
    entry.args[a].type = types[a];
    entry.args[a].is_const = constness[a];
  }
  entry.returns_double = !std::is_void_v<R>;
  // Entries with different parameter lists share one erased pointer type. Calling through that
  // type would be undefined, so the lambda, whose body still knows R and Args, casts back to the
  // exact original type first.
  entry.erased = reinterpret_cast<void (*)()>(fn);
  entry.call = [](void (*erased)(), void* const* slots, double* result) {
    call_with(reinterpret_cast<R (*)(Args...)>(erased), slots, result,
              std::index_sequence_for<Args...>{});
  };
  return entry;
}

// The names in these strings are a vocabulary, not just labels: size expressions look scalars up
// by name, and Frame searches for "G" and "noise_density" to derive K. K is never an argument
// itself, so renaming either of those two changes the size of every array that uses K.
std::vector<EntryPoint> build() {
  using F = Family;
  std::vector<EntryPoint> t;
  // Kernels and the posterior normalization.
  t.push_back(make("drnge_", "kernels", F::Kernel, drnge_, "n x[max(1,1+(n-1)*s)] s smin smax"));
  // For n=5 and s=2 both strided sizes give 1+4*2 = 9 elements. For n=0 and s=1 the sum is 1-1 =
  // 0, so this row gets an empty x while drnge_ above still gets one element.
  t.push_back(make("d2norm_", "kernels", F::Kernel, d2norm_, "n x[max(0,1+(n-1)*s)] s result"));
  t.push_back(make("zelrup_", "kernels", F::Kernel, zelrup_, "l p v[p] r[ldr*p] ldr"));
  t.push_back(make("estep2_", "kernels", F::Normalization, estep2_, "n G pro[G] z[n*G] loglik"));

  // Univariate models E and V.
  t.push_back(make("den1e_", "univariate", F::Den, den1e_, "x[n] mu[G] sigsq[1] n G eps z[n*G]"));
  t.push_back(make("den1v_", "univariate", F::Den, den1v_, "x[n] mu[G] sigsq[G] n G eps z[n*G]"));
  // pro and z are sized by K here rather than G. With n=10, G=3 and a positive noise_density, K is
  // 4 and z holds 40 elements, against 30 for the den1e_ row.
  t.push_back(make("es1e_", "univariate", F::Es, es1e_,
                   "x[n] mu[G] sigsq[1] pro[K] n G noise_density eps z[n*K]"));
  t.push_back(make("es1v_", "univariate", F::Es, es1v_,
                   "x[n] mu[G] sigsq[G] pro[K] n G noise_density eps z[n*K]"));
  t.push_back(make("ms1e_", "univariate", F::Ms, ms1e_, "x[n] z[n*G] n G mu[G] sigsq[1] pro[G]"));
  t.push_back(make("ms1v_", "univariate", F::Ms, ms1v_, "x[n] z[n*G] n G mu[G] sigsq[G] pro[G]"));
  t.push_back(make("em1e_", "univariate", F::Em, em1e_,
                   "equal_pro x[n] n G noise_density mu[G] sigsq[1] pro[K] max_iter tol eps "
                   "z[n*K]"));
  t.push_back(make("em1v_", "univariate", F::Em, em1v_,
                   "equal_pro x[n] n G noise_density mu[G] sigsq[G] pro[K] max_iter tol eps "
                   "z[n*K]"));
  t.push_back(make("me1e_", "univariate", F::Me, me1e_,
                   "equal_pro x[n] n G noise_density z[n*K] max_iter tol eps mu[G] sigsq[1] "
                   "pro[K]"));
  t.push_back(make("me1v_", "univariate", F::Me, me1v_,
                   "equal_pro x[n] n G noise_density z[n*K] max_iter tol eps mu[G] sigsq[G] "
                   "pro[K]"));

  // Spherical models EII and VII.
  t.push_back(
      make("deneii_", "spherical", F::Den, deneii_, "x[n*p] mu[p*G] sigsq[1] n p G eps z[n*G]"));
  t.push_back(
      make("denvii_", "spherical", F::Den, denvii_, "x[n*p] mu[p*G] sigsq[G] n p G eps z[n*G]"));
  t.push_back(make("eseii_", "spherical", F::Es, eseii_,
                   "x[n*p] mu[p*G] sigsq[1] pro[K] n p G noise_density eps z[n*K]"));
  t.push_back(make("esvii_", "spherical", F::Es, esvii_,
                   "x[n*p] mu[p*G] sigsq[G] pro[K] n p G noise_density eps z[n*K]"));
  t.push_back(
      make("mseii_", "spherical", F::Ms, mseii_, "x[n*p] z[n*G] n p G mu[p*G] sigsq[1] pro[G]"));
  t.push_back(
      make("msvii_", "spherical", F::Ms, msvii_, "x[n*p] z[n*G] n p G mu[p*G] sigsq[G] pro[G]"));
  t.push_back(make("emeii_", "spherical", F::Em, emeii_,
                   "equal_pro x[n*p] n p G noise_density mu[p*G] sigsq[1] pro[K] max_iter tol "
                   "eps z[n*K]"));
  t.push_back(make("emvii_", "spherical", F::Em, emvii_,
                   "equal_pro x[n*p] n p G noise_density mu[p*G] sigsq[G] pro[K] max_iter tol "
                   "eps z[n*K]"));
  t.push_back(make("meeii_", "spherical", F::Me, meeii_,
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter tol eps mu[p*G] "
                   "sigsq[1] pro[K]"));
  t.push_back(make("mevii_", "spherical", F::Me, mevii_,
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter tol eps mu[p*G] "
                   "sigsq[G] pro[K]"));

  // Diagonal models: EEI scale[1] shape[p]; VVI scale[G] shape[p*G]; EVI scale[1]
  // shape[p*G]; VEI scale[G] shape[p] and its inner iteration's work arrays.
#define DIAGONAL(m, SCALE, SHAPE)                                                         \
  t.push_back(make("den" #m "_", "diagonal", F::Den, den##m##_,                           \
                   "x[n*p] mu[p*G] scale[" SCALE "] shape[" SHAPE "] n p G eps z[n*G]")); \
  t.push_back(make("es" #m "_", "diagonal", F::Es, es##m##_,                              \
                   "x[n*p] mu[p*G] scale[" SCALE "] shape[" SHAPE                         \
                   "] pro[K] n p G noise_density eps z[n*K]"));
  // Adjacent string literals join, so the first line registers deneei_ and eseei_ with "scale[1]
  // shape[p]". VEI can share these two rows, but its fits take extra arguments and are written out
  // separately below.
  DIAGONAL(eei, "1", "p")
  DIAGONAL(vvi, "G", "p*G")
  DIAGONAL(evi, "1", "p*G")
  DIAGONAL(vei, "G", "p")
#undef DIAGONAL
#define DIAGONAL_FITS(m, SCALE, SHAPE)                                                           \
  t.push_back(make("ms" #m "_", "diagonal", F::Ms, ms##m##_,                                     \
                   "x[n*p] z[n*G] n p G eps mu[p*G] scale[" SCALE "] shape[" SHAPE "] pro[G]")); \
  t.push_back(make("em" #m "_", "diagonal", F::Em, em##m##_,                                     \
                   "equal_pro x[n*p] n p G noise_density mu[p*G] scale[" SCALE "] shape[" SHAPE  \
                   "] pro[K] max_iter tol eps z[n*K]"));                                         \
  t.push_back(make("me" #m "_", "diagonal", F::Me, me##m##_,                                     \
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter tol eps mu[p*G] "       \
                   "scale[" SCALE "] shape[" SHAPE "] pro[K]"));
  DIAGONAL_FITS(eei, "1", "p")
  DIAGONAL_FITS(vvi, "G", "p*G")
  DIAGONAL_FITS(evi, "1", "p*G")
#undef DIAGONAL_FITS
  t.push_back(make("msvei_", "diagonal", F::Ms, msvei_,
                   "x[n*p] z[n*G] n p G max_inner tol_inner eps mu[p*G] scale[G] shape[p] "
                   "pro[G] scale_prev[G] shape_prev[p] sumsq[p*G]"));
  // max_iter[2] and tol[2] are arrays, not scalars, so Frame asks the source for them element by
  // element and no size expression can name them.
  t.push_back(make("emvei_", "diagonal", F::Em, emvei_,
                   "equal_pro x[n*p] n p G noise_density mu[p*G] scale[G] shape[p] pro[K] "
                   "max_iter[2] tol[2] eps z[n*K] scale_prev[G] shape_prev[p] sumsq[p*G]"));
  t.push_back(make("mevei_", "diagonal", F::Me, mevei_,
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter[2] tol[2] eps mu[p*G] "
                   "scale[G] shape[p] pro[K] scale_prev[G] shape_prev[p] sumsq[p*G]"));

  // Ellipsoidal models EEE (one factor) and VVV (a factor per component).
#define ELLIPSOIDAL(m, CHOL)                                                               \
  t.push_back(make("den" #m "_", "ellipsoidal", F::Den, den##m##_,                         \
                   "factored x[n*p] mu[p*G] chol[" CHOL "] n p G work[p] eps z[n*G]"));    \
  t.push_back(make("es" #m "_", "ellipsoidal", F::Es, es##m##_,                            \
                   "factored x[n*p] mu[p*G] chol[" CHOL                                    \
                   "] pro[K] n p G noise_density work[p] eps z[n*K]"));                    \
  t.push_back(make("ms" #m "_", "ellipsoidal", F::Ms, ms##m##_,                            \
                   "x[n*p] z[n*G] n p G work[p] mu[p*G] chol[" CHOL "] pro[G]"));          \
  t.push_back(make("em" #m "_", "ellipsoidal", F::Em, em##m##_,                            \
                   "factored equal_pro x[n*p] n p G noise_density mu[p*G] chol[" CHOL      \
                   "] pro[K] max_iter tol eps work[p] z[n*K]"));                           \
  t.push_back(make("me" #m "_", "ellipsoidal", F::Me, me##m##_,                            \
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter tol eps mu[p*G] " \
                   "chol[" CHOL "] pro[K] work[p]"));
  // The argument is the whole size of chol: with p=3 and G=2, eee gets 9 elements and vvv gets 18.
  ELLIPSOIDAL(eee, "p*p")
  ELLIPSOIDAL(vvv, "p*p*G")
#undef ELLIPSOIDAL

  // Ellipsoidal models with orientations, EEV (one volume) and VEV (a volume per component).
#define ORIENTED(m, SCALE)                                                                 \
  t.push_back(make("den" #m "_", "orientation", F::Den, den##m##_,                         \
                   "x[n*p] mu[p*G] scale[" SCALE "] shape[p] orient[p*p*G] n p G proj[p] " \
                   "work[p] eps z[n*G]"));                                                 \
  t.push_back(make("es" #m "_", "orientation", F::Es, es##m##_,                            \
                   "x[n*p] mu[p*G] scale[" SCALE "] shape[p] orient[p*p*G] pro[K] n p G "  \
                   "noise_density proj[p] work[p] eps z[n*K]"));
  ORIENTED(eev, "1")
  ORIENTED(vev, "G")
#undef ORIENTED
  t.push_back(make("mseev_", "orientation", F::Ms, mseev_,
                   "x[n*p] z[n*G] n p G work[lwork] lwork eps mu[p*G] scale[1] shape[p] "
                   "orient[p*p*G] pro[G]"));
  // work is at least 2*p long whatever lwork says: p=4 with lwork=1 gives 8 elements, although the
  // routine is still told 1.
  t.push_back(make("emeev_", "orientation", F::Em, emeev_,
                   "input_form equal_pro x[n*p] n p G noise_density mu[p*G] scale[1] shape[p] "
                   "orient[p*p*G] pro[K] max_iter tol eps lwork work[max(lwork,2*p)] z[n*K] "
                   "sv[p]"));
  t.push_back(make("meeev_", "orientation", F::Me, meeev_,
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter tol eps lwork mu[p*G] "
                   "scale[1] shape[p] orient[p*p*G] pro[K] work[max(lwork,2*p)] sv[p]"));
  t.push_back(make("msvev_", "orientation", F::Ms, msvev_,
                   "x[n*p] z[n*G] n p G work[max(lwork,p+G)] lwork max_iter tol eps mu[p*G] "
                   "scale[G] shape[p] orient[p*p*G] pro[G]"));
  // max takes exactly two operands, so a three-way maximum is nested. With lwork=2, p=3 and G=5
  // the inner max gives 6, p+G gives 8, and work has 8 elements.
  t.push_back(make("emvev_", "orientation", F::Em, emvev_,
                   "input_form equal_pro x[n*p] n p G noise_density mu[p*G] scale[G] shape[p] "
                   "orient[p*p*G] pro[K] max_iter[2] tol[2] eps lwork "
                   "work[max(max(lwork,2*p),p+G)] z[n*K] sv[p*G]"));
  t.push_back(make("mevev_", "orientation", F::Me, mevev_,
                   "equal_pro x[n*p] n p G noise_density z[n*K] max_iter[2] tol[2] eps lwork "
                   "mu[p*G] scale[G] shape[p] orient[p*p*G] pro[K] "
                   "work[max(max(lwork,2*p),p+G)] sv[p]"));

  // Agglomeration.
  t.push_back(make("wardsw_", "agglomeration", F::Hc, wardsw_, "i j d[j*(j-1)/2]"));
  t.push_back(
      make("hceii_", "agglomeration", F::Hc, hceii_, "x[n*p] n p ic[n] ng ns v[p] nd d[nd]"));
  t.push_back(make("hc1e_", "agglomeration", F::Hc, hc1e_, "x[n] n ic[n] ng ns nd d[nd]"));
  t.push_back(
      make("hcvii_", "agglomeration", F::Hc, hcvii_, "x[n*p] n p ic[n] ng ns alpha v[p] nd d[nd]"));
  t.push_back(make("hc1v_", "agglomeration", F::Hc, hc1v_, "x[n] n ic[n] ng ns alpha nd d[nd]"));
  t.push_back(make("hceee_", "agglomeration", F::Hc, hceee_,
                   "x[n*p] n p ic[n] ng ns ia[ns] ib[ns] v[p] u[p*p] w[p*p] r[p*p]"));
  t.push_back(make("detmc2_", "agglomeration", F::Hc, detmc2_, "p r[p*p]"));
  // x has one column more than p: n=10 and p=2 need 30 elements, not 20.
  t.push_back(make("hcvvv_", "agglomeration", F::Hc, hcvvv_,
                   "x[n*(p+1)] n p ic[n] ng ns alpha beta v[p] u[p*p] w[p*p] r[p*p] nd d[nd]"));
  t.push_back(make("vvvtij_", "agglomeration", F::Hc, vvvtij_, "l p r[p*p] s t"));
  t.push_back(make("det2mc_", "agglomeration", F::Hc, det2mc_, "p r[p*p] s"));

  // Single-Gaussian fits and utilities.
  t.push_back(make("mvn1d_", "utilities", F::Mvn, mvn1d_, "x[n] n mu[1] sigsq[1] loglik"));
  t.push_back(make("mvnxii_", "utilities", F::Mvn, mvnxii_, "x[n*p] n p mu[p] sigsq[1] loglik"));
  t.push_back(
      make("mvnxxi_", "utilities", F::Mvn, mvnxxi_, "x[n*p] n p mu[p] scale[1] shape[p] loglik"));
  t.push_back(make("mvnxxx_", "utilities", F::Mvn, mvnxxx_, "x[n*p] n p mu[p] chol[p*p] loglik"));
  t.push_back(make("shapeo_", "utilities", F::Utility, shapeo_,
                   "transpose shape[p] orient[p*p*G] p G work[p*p] info"));
  t.push_back(
      make("unchol_", "utilities", F::Utility, unchol_, "upper chol[ldchol*p] ldchol p info"));
  t.push_back(make("zelvol_", "utilities", F::Utility, zelvol_,
                   "x[n*p] n p extent[p] evec[p*p] scatter[p*p] work[max(max(lwork,n),1)] lwork "
                   "iwork[max(liwork,1)] liwork info"));
  t.push_back(make("zeltrw_", "utilities", F::Utility, zeltrw_, "x[n*p] n p v[p] ss"));
  return t;
}

// Size expressions: + - * /, max(a, b), parentheses, integers and scalar names.
struct Parser {
  // The parser borrows its text, entry and scalars by reference, so it must not outlive the
  // evaluate_size call that creates it. Each method starts reading at position at and leaves it
  // just past what it consumed.
  const std::string& s;
  std::size_t at;
  const EntryPoint& entry;
  const std::vector<long long>& scalars;
  long long K;

  void skip() {
    while (at < s.size() && s[at] == ' ') ++at;
  }
  // K is resolved before the argument list. Any other name must be a scalar of this entry; an
  // unknown name or an array aborts, because sizes are worked out before any array has contents.
  long long value_of(const std::string& name) {
    if (name == "K") return K;
    const int index = entry.index_of(name.c_str());
    if (index < 0 || !entry.args[std::size_t(index)].scalar()) {
      std::fprintf(stderr, "catalogue: %s: unknown size name %s\n", entry.name, name.c_str());
      std::abort();
    }
    const long long v = scalars[std::size_t(index)];
    // Each scalar is clamped before the arithmetic, not just the final size. Otherwise n=-2 and
    // p=-3 would make n*p a plausible 6 elements instead of none.
    return v > 0 ? v : 0;
  }
  // Handles the tightest-binding pieces: a parenthesized expression, an unsigned integer, max, or
  // a name. There is no unary minus, and closing brackets and commas are stepped over without
  // being compared, so the table's expressions must be well formed.
  long long factor() {
    skip();
    // Reading s[at] at the end of the text is defined for std::string and yields a null character,
    // which matches neither this test nor the digit test.
    if (s[at] == '(') {
      ++at;
      const long long v = expr();
      skip();
      ++at;  // ')'
      return v;
    }
    if (std::isdigit(static_cast<unsigned char>(s[at]))) {
      long long v = 0;
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
        v = 10 * v + (s[at++] - '0');
      return v;
    }
    std::string name;
    while (at < s.size() && (std::isalnum(static_cast<unsigned char>(s[at])) || s[at] == '_'))
      name += s[at++];
    // max is a reserved word here, so an argument of that name could not be used in a size.
    if (name == "max") {
      skip();
      ++at;  // '('
      const long long a = expr();
      skip();
      ++at;  // ','
      const long long b = expr();
      skip();
      ++at;  // ')'
      return a > b ? a : b;
    }
    return value_of(name);
  }
  // Works strictly left to right in integers. For "j*(j-1)/2" with j=4 it computes 4*3 = 12 and
  // then 12/2 = 6; dividing first would lose the remainder for some j.
  long long term() {
    long long v = factor();
    for (;;) {
      skip();
      if (at < s.size() && s[at] == '*') {
        ++at;
        v *= factor();
      } else if (at < s.size() && s[at] == '/') {
        ++at;
        const long long d = factor();
        // Division by zero yields 0, so a zero scalar leads to a small or empty array instead of a
        // crash in the harness.
        v = d ? v / d : 0;
      } else {
        return v;
      }
    }
  }
  // Intermediate results may be negative, as n-1 is for n=0, and must stay so: clamping here would
  // turn 1+(n-1)*s into 1 instead of 0 for s=1.
  long long expr() {
    long long v = term();
    for (;;) {
      skip();
      if (at < s.size() && s[at] == '+') {
        ++at;
        v += term();
      } else if (at < s.size() && s[at] == '-') {
        ++at;
        v -= term();
      } else {
        return v;
      }
    }
  }
};

// Frame fills both guards with this byte and damaged_guards later looks for any that differ, so
// the two must use the same constant.
constexpr unsigned char kCanary = 0xa5;

}  // namespace

// Returns -1 for an absent name. Callers test for that before converting to std::size_t, where it
// would become a huge index.
int EntryPoint::index_of(const char* arg) const {
  for (std::size_t a = 0; a < args.size(); ++a)
    if (args[a].name == arg) return int(a);
  return -1;
}

// Matches on the exact catalogue names, trailing underscore included, so renaming either row means
// changing this list too.
bool EntryPoint::shares_state() const {
  return std::strcmp(name, "hcvvv_") == 0 || std::strcmp(name, "vvvtij_") == 0;
}

// A reference to the shared block itself, beside the entry points the table names, so that the
// harnesses that only read the block still keep the library under --as-needed.
const void* library_anchor() { return &vvvzel_; }

// The table is built on the first call and never changes afterwards, so pointers to its entries,
// such as those from find_entry and those held by frames, stay valid while the program runs
// normally.
const std::vector<EntryPoint>& catalogue() {
  static const std::vector<EntryPoint> table = build();
  return table;
}

// The name must match in full, including the trailing underscore; an unknown name gives a null
// pointer.
const EntryPoint* find_entry(const std::string& name) {
  for (const EntryPoint& entry : catalogue())
    if (name == entry.name) return &entry;
  return nullptr;
}

// scalars is indexed by argument position, with one slot per argument, arrays included. The final
// clamp matters because Frame converts the result to std::size_t, where -1 would become an
// enormous allocation.
long long evaluate_size(const std::string& expr, const EntryPoint& entry,
                        const std::vector<long long>& scalars, long long K) {
  Parser parser{expr, 0, entry, scalars, K};
  const long long v = parser.expr();
  return v > 0 ? v : 0;
}

// Works in two passes because a size may name a scalar that comes later, as in "x[n*p] n p". The
// source is asked for all scalars in argument order, then for adjustments, then for array elements
// in argument order. The entry is kept by pointer and must outlive the frame.
Frame::Frame(const EntryPoint& entry, Source& source) : entry_(&entry) {
  const std::size_t count = entry.args.size();
  buffers_.resize(count);
  // A floating-point scalar leaves its slot at 0 here; its value goes only into its buffer. The
  // same holds for the slots of arrays.
  scalars_.assign(count, 0);
  std::vector<double> scalar_doubles(count, 0.0);
  for (std::size_t a = 0; a < count; ++a) {
    const ArgShape& arg = entry.args[a];
    if (!arg.scalar()) continue;
    if (arg.type == ArgType::Int)
      scalars_[a] = source.scalar_int(entry, arg);
    else
      scalar_doubles[a] = source.scalar_double(entry, arg);
  }
  // Must run before K and any size is computed, so that the arrays match the adjusted integers.
  // The floating-point scalars are not passed along.
  source.adjust_scalars(entry, scalars_);
  const int g = entry.index_of("G"), noise = entry.index_of("noise_density");
  // G=3 with noise_density 0.5 gives K=4; with a zero, negative or NaN density K stays 3. A
  // negative G counts as 0, so a positive density then gives K=1, and an entry without G starts
  // from 0.
  long long K = g >= 0 && scalars_[std::size_t(g)] > 0 ? scalars_[std::size_t(g)] : 0;
  if (noise >= 0 && scalar_doubles[std::size_t(noise)] > 0) ++K;
  for (std::size_t a = 0; a < count; ++a) {
    const ArgShape& arg = entry.args[a];
    Buffer& b = buffers_[a];
    b.element = arg.type == ArgType::Int ? sizeof(int) : sizeof(double);
    b.count = arg.scalar() ? 1 : std::size_t(evaluate_size(arg.size, entry, scalars_, K));
    // Each argument gets its own block: a guard, the elements, then another guard. An empty array
    // still has both guards, back to back.
    b.bytes.assign(2 * kGuardBytes + b.count * b.element, kCanary);
    if (arg.scalar()) {
      if (arg.type == ArgType::Int) {
        // Scalars are held as long long so that products such as n*p*G are computed in a wider
        // type; the routine itself receives an int.
        const int v = int(scalars_[a]);
        std::memcpy(data(int(a)), &v, sizeof v);
      } else {
        std::memcpy(data(int(a)), &scalar_doubles[a], sizeof(double));
      }
      continue;
    }
    // The source sees the index and the total count for each element. An empty array asks it for
    // nothing.
    for (std::size_t t = 0; t < b.count; ++t) {
      if (arg.type == ArgType::Int) {
        const int v = source.element_int(entry, arg, t, b.count);
        std::memcpy(static_cast<unsigned char*>(data(int(a))) + t * sizeof v, &v, sizeof v);
      } else {
        const double v = source.element_double(entry, arg, t, b.count);
        std::memcpy(static_cast<unsigned char*>(data(int(a))) + t * sizeof v, &v, sizeof v);
      }
    }
  }
}

// The buffers are copied byte for byte, guards included, while the entry is shared. A copy taken
// before call is therefore an independent snapshot for unchanged_since, or a fresh start for a
// second run.
Frame::Frame(const Frame& other)
    : entry_(other.entry_),
      buffers_(other.buffers_),
      scalars_(other.scalars_),
      result_(other.result_) {}

// Skips the leading guard. For an empty array the address is the first byte of the trailing guard,
// so even a single element written there shows up as damage.
void* Frame::data(int arg) const {
  const Buffer& b = buffers_[std::size_t(arg)];
  return const_cast<unsigned char*>(b.bytes.data()) + kGuardBytes;
}

// Arguments are passed in place, so whatever the routine writes stays in the buffers and a second
// call on the same frame starts from those values.
void Frame::call() {
  // A fixed array, so that the harness itself allocates nothing around the call.
  void* slots[kMaxArguments];
  // The static_assert in make limits every entry to kMaxArguments, which keeps this loop inside
  // the array.
  for (std::size_t a = 0; a < buffers_.size(); ++a) slots[a] = data(int(a));
#ifdef RELIABILITY_ASAN
  // The canary bytes reveal only writes. Poisoning the guards also makes reads beyond an argument
  // reportable when they come from instrumented code.
  for (Buffer& b : buffers_) {
    ASAN_POISON_MEMORY_REGION(b.bytes.data(), kGuardBytes);
    ASAN_POISON_MEMORY_REGION(b.bytes.data() + kGuardBytes + b.count * b.element, kGuardBytes);
  }
#endif
  entry_->call(entry_->erased, slots, &result_);
#ifdef RELIABILITY_ASAN
  // The guards must be readable again before damaged_guards, a comparison or a copy of the frame
  // touches them.
  for (Buffer& b : buffers_) ASAN_UNPOISON_MEMORY_REGION(b.bytes.data(), b.bytes.size());
#endif
}

// Checks the leading and trailing guard at the same offset in one pass and stops at the first
// mismatch, so an argument is named at most once, with no indication of which side was hit.
std::vector<std::string> Frame::damaged_guards() const {
  std::vector<std::string> damaged;
  for (std::size_t a = 0; a < buffers_.size(); ++a) {
    const Buffer& b = buffers_[a];
    // The trailing guard starts right after the last element: for three 4-byte ints, at
    // kGuardBytes + 12.
    const std::size_t tail = kGuardBytes + b.count * b.element;
    for (std::size_t t = 0; t < kGuardBytes; ++t)
      if (b.bytes[t] != kCanary || b.bytes[tail + t] != kCanary) {
        damaged.push_back(entry_->args[a].name);
        break;
      }
  }
  return damaged;
}

bool Frame::unchanged_since(const Frame& before) const {
  for (std::size_t a = 0; a < buffers_.size(); ++a)
    if (buffers_[a].bytes != before.buffers_[a].bytes) return false;
  return true;
}

// Adds the return value to the comparison, again by bytes so that two identical NaN results count
// as equal.
bool Frame::same_bytes(const Frame& other) const {
  return unchanged_since(other) && std::memcmp(&result_, &other.result_, sizeof result_) == 0;
}

// Gives the integer as it was set at construction, even if the routine has since overwritten its
// argument. An absent name and a floating-point scalar both give 0.
long long Frame::scalar_value(const char* name) const {
  const int index = entry_->index_of(name);
  return index < 0 ? 0 : scalars_[std::size_t(index)];
}

// Integer scalars are printed from the construction-time values, but floating-point scalars and
// short arrays are read from the buffers, so after a call those show what the routine left there.
std::string Frame::describe() const {
  std::string text = entry_->name;
  // snprintf truncates at this size, so an overlong piece is cut short rather than overrunning the
  // array.
  char part[96];
  for (std::size_t a = 0; a < buffers_.size(); ++a) {
    const ArgShape& arg = entry_->args[a];
    if (arg.scalar() && arg.type == ArgType::Int) {
      std::snprintf(part, sizeof part, " %s=%lld", arg.name.c_str(), scalars_[a]);
    } else if (arg.scalar()) {
      double v;
      std::memcpy(&v, buffers_[a].bytes.data() + kGuardBytes, sizeof v);
      // Seventeen significant digits are enough to recover the exact double from the text.
      std::snprintf(part, sizeof part, " %s=%.17g", arg.name.c_str(), v);
    } else if (buffers_[a].count <= 2) {  // (outer, inner) pairs and the like: the values
      // The test is on the actual length, so mu[G] with G=2 is also listed by value, and an empty
      // array prints as "=()".
      text += " " + arg.name + "=(";
      for (std::size_t t = 0; t < buffers_[a].count; ++t) {
        if (arg.type == ArgType::Int)
          std::snprintf(part, sizeof part, "%s%d", t ? ", " : "", ints(int(a))[t]);
        else
          std::snprintf(part, sizeof part, "%s%.17g", t ? ", " : "", doubles(int(a))[t]);
        text += part;
      }
      // The closing bracket goes through part because the shared append after the branches adds
      // part once more; left alone, it would repeat the last element.
      std::snprintf(part, sizeof part, ")");
    } else {
      std::snprintf(part, sizeof part, " %s[%zu]", arg.name.c_str(), buffers_[a].count);
    }
    text += part;
  }
  return text;
}

}  // namespace reliability
