// Test page of the framework: records what the e2e tests look at.
window.violations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.violations.push(e.violatedDirective);
});
window.pageLoadedAt = Date.now();
window.framesFromChild = [];
window.addEventListener('message', function (e) { window.framesFromChild.push(e.data); });
requestAnimationFrame(function () {
  requestAnimationFrame(function () {
    if (window.__TV_IPC__) window.__TV_IPC__.invoke('painted').catch(function () {});
  });
});
