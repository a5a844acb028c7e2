// Loaded before the inline script and style below it: records every
// content-security-policy violation of the page.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});
