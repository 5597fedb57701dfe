// Library anchor: keeps qn_runtime a valid library while its modules land.
namespace qn::runtime {
int kRuntimeAnchor = 0;
}
