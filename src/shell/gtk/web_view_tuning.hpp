#pragma once
// WebKit's settings for a WebViewTuning: the popover's view, and any tool that builds a
// view of its own to stand for it (the page benchmark).

#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_shell.hpp"

namespace ovik::shell::gtk {

inline WebKitCacheModel webkit_cache_model(WebViewTuning::Cache cache) {
  switch (cache) {
    case WebViewTuning::Cache::DocumentViewer:
      return WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
    case WebViewTuning::Cache::DocumentBrowser:
      return WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
    case WebViewTuning::Cache::WebBrowser:
      break;
  }
  return WEBKIT_CACHE_MODEL_WEB_BROWSER;
}

inline WebKitHardwareAccelerationPolicy webkit_acceleration_policy(
    WebViewTuning::Acceleration acceleration) {
  switch (acceleration) {
    case WebViewTuning::Acceleration::OnDemand:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    case WebViewTuning::Acceleration::Forced:
      return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
    case WebViewTuning::Acceleration::Never:
      break;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

}  // namespace ovik::shell::gtk
