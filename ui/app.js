// The page script's first form: it only shows that the page has loaded and
// reaches the launcher through the shell's bridge. The full page logic
// replaces it.
const shell = window.__BRACKENHUE__;
const message = document.getElementById('message');

function show(text) {
  message.textContent = text;
  message.hidden = false;
}

document.documentElement.dataset.script = 'loaded';

if (shell) {
  shell.invoke('status').then(
    (status) => {
      if (status && typeof status.launcherVersion === 'string') {
        document.getElementById('launcherVersion').textContent =
          `Launcher ${status.launcherVersion}`;
      }
    },
    (error) => show(String(error)),
  );
}
