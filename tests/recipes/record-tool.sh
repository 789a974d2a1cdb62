#!/usr/bin/env bash
# Stands in for talvenor-screen-capture on a recipe's PATH, so that a test can see the tool's own
# ending inside a pipeline or under a parent: runs the real tool ($TALVENOR_REAL_TOOL) with the
# same arguments and descriptors, copies what it writes on standard error to
# $TALVENOR_TOOL_RECORD.err (still passing it on), and appends its status to
# $TALVENOR_TOOL_RECORD.status.
"$TALVENOR_REAL_TOOL" "$@" 2> >(tee -a "$TALVENOR_TOOL_RECORD.err" >&2)
status=$?
# The copy of standard error is complete before the status says the run is over.
wait $!
echo "$status" >>"$TALVENOR_TOOL_RECORD.status"
exit "$status"
