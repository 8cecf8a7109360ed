// Start-up: runs last, when every page file has registered itself.
(function start() {
  var badge = byId("app-version");
  if (badge) badge.textContent = APP_VER;
  bindTabs();
  bindAuthUI();
  startHeartbeat();
  initAuth();
  if (typeof initCollectionPanels === "function") initCollectionPanels();
})();
