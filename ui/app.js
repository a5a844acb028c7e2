// The launcher page's behaviour: asks the host for its status, the
// channel's offer and the screens, follows the host's job and game events,
// and draws the page from what it heard last. Every value from the host is
// put into the page as text (textContent, attributes), never as markup.

// Outside the launcher there is no shell object; a preview module that
// imitates it may stand in (the launcher does not ship one).
async function shellInterface() {
  if (window.__BRACKENHUE__) return window.__BRACKENHUE__;
  const preview = './preview.js';
  return (await import(preview)).default;
}

const RAMP = ['#8ac86f', '#56a94f', '#4fa74c', '#4fa74c', '#3f9042'];

const FALLBACK_NOTICE =
  'There is no Stable build yet, so the launcher moved to Beta. Pick Stable under Channel to wait for one.';
const BORDERLESS_TIP =
  "Borderless always uses the screen's own size; the game's Render scale sets how many pixels it draws";

const $ = (id) => document.getElementById(id);
const ui = {
  launcherUpdate: $('launcherUpdate'),
  launcherVersion: $('launcherVersion'),
  kicker: $('kicker'),
  rail: $('rail'),
  headline: $('headline'),
  facts: $('facts'),
  notes: $('notes'),
  primary: $('primary'),
  secondary: $('secondary'),
  progress: $('progress'),
  phase: $('phase'),
  pct: $('pct'),
  fill: $('fill'),
  numbers: $('numbers'),
  message: $('message'),
  displayRow: $('displayRow'),
  screen: $('screen'),
  mode: $('mode'),
  resolution: $('resolution'),
  modeWarn: $('modeWarn'),
  displayHint: $('displayHint'),
  dir: $('dir'),
  space: $('space'),
  changeDir: $('changeDir'),
  channels: Array.from(document.querySelectorAll('[data-channel]')),
  filesHint: $('filesHint'),
  verify: $('verify'),
  uninstall: $('uninstall'),
  saved: $('saved'),
  storeRow: $('storeRow'),
  store: $('store'),
};

let invoke = null;

// What the page last heard (lost on reload).
let status = null; // LauncherStatus
let offer = null; // UpdateSummary
let offerError = null; // text of the last failed check
let job = null; // { name, progress } of the job the page follows
let lastMessage = null; // { text, error }
let display = null; // DisplayStatus
let samples = []; // [ms on a monotonic clock, bytes done]
let checksAsked = 0; // the number of the newest check asked for
// What the last verify or repair of the page found: files of the install
// are damaged ({ about, resume }; resume: a repair was paused), or null.
let damage = null;
// The install (folder, installed build and its time) the last status
// without a job showed: a change of the install is measured against it.
// Undefined before the first such status and after a folder change the
// page made itself.
let seenInstall;
// The install a check was asked for on finding the install changed; it
// goes once an answer is current or the install changes again.
let askedFor;

// The actions behind the two state-card buttons, set by each draw.
let primaryAction = null;
let secondaryAction = null;

// ---- Formats ----

// Rounds halves upward to a fixed number of decimals. The scaling is a
// single division, so halves such as 999950 / 100 stay exact.
function scaled(n, power, decimals) {
  const whole = Math.floor(n / 10 ** (power - decimals) + 0.5);
  return (whole / 10 ** decimals).toFixed(decimals);
}

function human(n) {
  if (n >= 1e9) return `${scaled(n, 9, 2)} GB`;
  if (n >= 1e6) return `${scaled(n, 6, 1)} MB`;
  if (n >= 1e3) return `${scaled(n, 3, 1)} kB`;
  return `${n} B`;
}

const counter = new Intl.NumberFormat('en-US');
function count(n) {
  return counter.format(n);
}

const dayFormat = new Intl.DateTimeFormat('en-GB', {
  day: 'numeric',
  month: 'short',
  year: 'numeric',
});
function day(text) {
  const when = new Date(text);
  // A time the host could not have meant is shown as it came.
  return Number.isNaN(when.getTime()) ? String(text) : dayFormat.format(when);
}

function duration(s) {
  if (s >= 5400) return `${Math.floor(s / 3600 + 0.5)} h`;
  if (s >= 90) return `${Math.floor(s / 60 + 0.5)} min`;
  return `${Math.max(1, Math.floor(s + 0.5))} s`;
}

function channelName(channel) {
  return channel === 'beta' ? 'Beta' : 'Stable';
}

function sizeText(size) {
  return `${size[0]} × ${size[1]}`;
}

// ---- Commands ----

// A message is about the install the next status shows (`about`, set by
// followInstall) and goes when the install changes; a Play refused while
// the game runs is about that run, and goes when it ends (`untilGameEnds`,
// set by play).
function setMessage(text, error = false) {
  lastMessage = text ? { text: String(text), error, about: undefined } : null;
}

// The build the status shows installed; none while a job runs, as the
// status then carries no install record.
function installedBuild(st) {
  return st.installed ? st.installed.buildId : null;
}

// What tells one install from another: its folder, its build and when that
// was committed (a reinstall or a repair elsewhere changes the files too).
function installKey(st) {
  const at = st.installed ? st.installed.installedAt : null;
  return JSON.stringify([st.installDir, installedBuild(st), at]);
}

// Words said before a status came are about the install it shows; words
// about another install go.
function about(said, here) {
  if (!said) return null;
  if (said.about === undefined) said.about = here;
  return said.about === here ? said : null;
}

// The one rule every status goes through, whoever asked for it (start-up,
// focus, a job's or the game's end, a start, Play, a folder or channel
// change). What the page said about another install than the one the
// status shows goes: the offer made for another build (it holds that
// build's plan), what a verify or repair found, the pending message.
// Answers whether to ask for a check: the install changed since the last
// status (another program installed, updated or removed the game, or a
// job ended), or the offer was made for another build. Asked once per
// change: the guard goes once an answer is current or the install changes
// again, so that a host answering for another build is no loop.
function followInstall() {
  if (status.busy) return false;
  const here = installKey(status);
  const stale = Boolean(offer) && (offer.installedBuild ?? null) !== installedBuild(status);
  if (stale) offer = null;
  lastMessage = about(lastMessage, here);
  damage = about(damage, here);
  const moved = seenInstall !== undefined && seenInstall !== here;
  seenInstall = here;
  if (moved || offer) askedFor = undefined;
  if (!(moved || stale) || askedFor === here) return false;
  askedFor = here;
  return true;
}

// Reads the status and draws it; asks for a check when `check` is set or
// the install changed (followInstall). The check is not waited for.
async function refresh(check = false) {
  status = await invoke('status');
  const changed = followInstall();
  render();
  if (check || changed) recheck();
}

async function refreshDisplay() {
  try {
    display = await invoke('display_status');
  } catch (e) {
    display = null;
  }
  renderDisplay();
}

async function recheck() {
  const asked = ++checksAsked;
  offerError = null;
  render();
  let answer = null;
  let error = null;
  try {
    answer = await invoke('check_update');
  } catch (e) {
    error = String(e);
  }
  // Checks wait for one another while the store is slow; an older one
  // answers for a channel or folder since left, so only the newest counts.
  if (asked === checksAsked) {
    offer = answer;
    offerError = error;
    if (offer && offer.channelFallback) setMessage(FALLBACK_NOTICE);
  }
  await refresh();
}

// After a change of channel or folder: the check goes to the host first,
// and the status shows the change meanwhile, as the check may take long.
async function recheckChanged() {
  const checked = recheck();
  await refresh();
  await checked;
}

// A job or game start the page asked for, until the page is drawn from
// its answer: the button that asked still shows its old action meanwhile,
// and a second click (a double click) would ask again and show the host's
// refusal beside the job or game the first click started.
let startingJob = false;
let startingGame = false;

// The button that started a job turns into Pause (or Stop) under the
// player's finger: a second press of the key, a key held (its repeats) or
// the second click of a double click would stop the job it just started.
// So the stop ignores activations for a moment after the start, and those
// made by a key held since the start until it is released.
const STOP_SETTLE_MS = 600;
const keysDown = new Set();
let jobStartedAt = -Infinity; // when the host accepted the page's last start
let keyHeldSinceStart = false;

function stopJob(event) {
  if (performance.now() - jobStartedAt < STOP_SETTLE_MS) return;
  // A click made by a key (no mouse) while the key that started is held.
  if (keyHeldSinceStart && event && event.detail === 0) return;
  invoke('stop_job');
}

async function start(name) {
  if (startingJob) return;
  startingJob = true;
  try {
    setMessage('');
    samples = [];
    try {
      await invoke('start_job', { job: name });
      job = { name, progress: null };
      jobStartedAt = performance.now();
      keyHeldSinceStart = keysDown.size > 0;
    } catch (e) {
      setMessage(e, true);
    }
    await refresh();
  } finally {
    startingJob = false;
  }
}

async function play() {
  if (startingGame) return;
  startingGame = true;
  try {
    setMessage('');
    let refusal = null;
    try {
      await invoke('launch_game');
    } catch (e) {
      setMessage(e, true);
      refusal = lastMessage;
    }
    await refresh();
    // Refused because the game already runs (started another way; the
    // host watches that run now): the refusal holds while the run lasts.
    if (refusal && status.playing === true) refusal.untilGameEnds = true;
  } finally {
    startingGame = false;
  }
  await refreshDisplay();
}

async function setChannel(channel) {
  if (status && status.channel === channel) return;
  try {
    await invoke('set_channel', { channel });
    setMessage('');
  } catch (e) {
    setMessage(e, true);
  }
  offer = null;
  await recheckChanged();
}

// The game always gets a folder of its own inside the one picked, so an
// uninstall never empties a folder shared with other files.
function productFolder(picked) {
  if (/[\\/]brackenhue[\\/]?$/i.test(picked)) return picked;
  const trimmed = picked.replace(/[\\/]+$/, '');
  const separator = picked.includes('\\') ? '\\' : '/';
  return `${trimmed}${separator}brackenhue`;
}

async function changeDir() {
  let picked;
  try {
    picked = await shell.open({
      directory: true,
      multiple: false,
      defaultPath: status ? status.installDir : undefined,
      title: 'Install brackenhue in',
    });
  } catch (e) {
    // A folder the launcher cannot name (its path is not UTF-8).
    setMessage(e, true);
    render();
    return;
  }
  if (typeof picked !== 'string' || picked === '') return;
  try {
    await invoke('set_install_dir', { path: productFolder(picked) });
    setMessage('');
    // The offer was for the folder left; as for a channel change, none is
    // drawn until the new folder's check answers. The new folder's install
    // is no change found: its check is asked here.
    offer = null;
    seenInstall = undefined;
  } catch (e) {
    setMessage(e, true);
  }
  await recheckChanged();
}

async function uninstall() {
  const sure = await shell.ask(
    'Remove the game files from this computer? Saved settings, career and course packs are kept.',
    { title: 'Uninstall brackenhue', kind: 'warning', okLabel: 'Uninstall', cancelLabel: 'Keep' },
  );
  if (sure === true) await start('uninstall');
}

async function updateLauncher() {
  ui.launcherUpdate.disabled = true;
  ui.launcherUpdate.textContent = 'Updating the launcher';
  try {
    await invoke('launcher_update_install');
  } catch (e) {
    setMessage(e, true);
    ui.launcherUpdate.disabled = false;
    render();
  }
}

async function chooseDisplay(changes) {
  const current = display && display.current;
  if (!current) return;
  try {
    await invoke('set_display', { choice: { ...current, ...changes } });
  } catch (e) {
    setMessage(e, true);
    render();
  }
  await refreshDisplay();
}

// ---- Events ----

function onJob(event) {
  const { job: name, ...progress } = event.payload || {};
  if (!job || job.name !== name) {
    job = { name, progress: null };
    samples = [];
  }
  if (!job.progress || job.progress.phase !== progress.phase) samples = [];
  job.progress = progress;
  render();
}

async function onJobDone(event) {
  const done = event.payload || {};
  const name = done.job || (job ? job.name : null);
  job = null;
  const bad = Array.isArray(done.bad) ? done.bad : [];
  let text = String(done.message || '');
  if (bad.length > 0) {
    text += `: ${bad.slice(0, 3).join(', ')}`;
    if (bad.length > 3) text += ' …';
  }
  setMessage(text, !(done.ok || done.cancelled));
  // What the job found about the files; about the install the next status
  // shows, like the message.
  if (name === 'verify' && !done.cancelled && (done.ok || bad.length > 0)) {
    damage = bad.length > 0 ? { resume: false, about: undefined } : null;
  } else if (name === 'repair') {
    damage = done.ok ? null : { resume: done.cancelled === true, about: undefined };
  }
  // The status the page holds still names the job as running: draw from a
  // fresh one, then check (not after a verify that found damaged files).
  await refresh(!(name === 'verify' && bad.length > 0));
}

async function onGame(event) {
  if (event.payload && event.payload.playing === true) {
    await refresh();
  } else {
    if (lastMessage && lastMessage.untilGameEnds) lastMessage = null;
    await recheck();
    await refreshDisplay();
  }
}

// ---- Drawing ----

function busyName() {
  if (job) return job.name;
  return status ? status.busy || null : null;
}

function errorHeadline(error, st) {
  if (st && st.installedError) return 'Install record damaged';
  if (error.endsWith(' is not in the store')) return 'No build on this channel yet';
  if (error.startsWith('download failed')) return 'Cannot reach the build store';
  return 'Cannot check for updates';
}

function rail(filled, active) {
  const segments = [];
  for (let i = 0; i < 5; i++) {
    const seg = document.createElement('span');
    seg.style.width = `${22 - (11 * i) / 4}px`;
    seg.style.height = `${9 - i}px`;
    if (i < filled) {
      seg.className = 'done';
      seg.style.background = RAMP[i];
    } else if (i === filled && active) {
      seg.className = 'now';
      seg.style.background = `${RAMP[i]}55`;
    }
    segments.push(seg);
  }
  ui.rail.replaceChildren(...segments);
}

function facts(rows) {
  const items = [];
  for (const [label, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = label;
    const dd = document.createElement('dd');
    dd.textContent = value;
    dd.title = value;
    items.push(dt, dd);
  }
  ui.facts.replaceChildren(...items);
}

function show(element, visible) {
  element.hidden = !visible;
}

function busyStep(name, progress) {
  const phase = progress ? progress.phase : null;
  if (phase === 'downloading') return 1;
  if (phase === 'assembling') return 2;
  if (phase === 'committing') return 3;
  if (name === 'update' || name === 'repair') return 0;
  const done = progress ? Number(progress.done) || 0 : 0;
  const total = progress ? Number(progress.total) || 0 : 1;
  return Math.min(4, Math.floor((done / Math.max(1, total)) * 5));
}

function renderProgress(progress) {
  if (!progress) {
    ui.phase.textContent = 'Starting';
    ui.pct.textContent = '';
    ui.fill.style.width = '0%';
    ui.numbers.textContent = '';
    return;
  }
  const n = count(progress.itemsDone);
  const m = count(progress.itemsTotal);
  const labels = {
    downloading: `Downloading ${n} of ${m} pieces`,
    assembling: `Writing ${n} of ${m} files`,
    committing: 'Finishing',
    verifying: `Checking ${n} of ${m} files`,
    removing: `Removing ${n} of ${m} files`,
  };
  ui.phase.textContent = Object.hasOwn(labels, progress.phase)
    ? labels[progress.phase]
    : String(progress.phase);
  const done = Number(progress.done) || 0;
  const total = Number(progress.total) || 0;
  const share = total === 0 ? 0 : done / total;
  ui.pct.textContent = `${Math.floor(share * 100)}%`;
  ui.fill.style.width = `${(share * 100).toFixed(2)}%`;
  let line = `${human(done)} of ${human(total)}`;

  const now = performance.now();
  samples.push([now, done]);
  while (samples.length > 2 && now - samples[0][0] > 8000) samples.shift();
  const [t0, b0] = samples[0];
  const rate = now - t0 > 1500 ? ((done - b0) * 1000) / (now - t0) : 0;
  if (rate > 0 && ['downloading', 'verifying', 'assembling'].includes(progress.phase)) {
    line += ` · ${human(rate)}/s · about ${duration((total - done) / rate)} left`;
  }
  ui.numbers.textContent = line;
}

function render() {
  if (!status) return;
  const busy = busyName();
  const installed = status.installed || null;
  const playing = status.playing === true;
  const hasFree = typeof status.freeBytes === 'number';
  const damaged = Boolean(installed) && (installed.repairUnfinished === true || damage !== null);

  // Top and settings card.
  ui.launcherVersion.textContent = `Launcher ${status.launcherVersion}`;
  ui.dir.textContent = status.installDir;
  ui.dir.title = status.installDir;
  ui.space.textContent = hasFree ? `${human(status.freeBytes)} free on this drive` : '';
  ui.saved.textContent = status.savedDir;
  show(ui.storeRow, !status.storeIsDefault);
  ui.store.textContent = status.store;
  for (const button of ui.channels) {
    button.setAttribute('aria-checked', String(button.dataset.channel === status.channel));
    button.disabled = Boolean(busy);
  }
  ui.filesHint.textContent = installed
    ? `${count(installed.files)} files, ${human(installed.bytes)}, installed ${day(installed.installedAt)}.`
    : 'Not installed.';
  ui.changeDir.disabled = Boolean(busy) || Boolean(installed);
  ui.changeDir.title = installed ? 'Uninstall first to install somewhere else' : '';
  ui.verify.disabled = Boolean(busy) || !installed;
  ui.uninstall.disabled = Boolean(busy) || playing || (!installed && !status.installedError);
  const notes = offer && offer.notes ? String(offer.notes) : '';
  ui.notes.textContent = notes;
  show(ui.notes, notes !== '');
  show(ui.secondary, false);
  secondaryAction = null;
  show(ui.progress, Boolean(busy));

  // Facts.
  const rows = [];
  if (installed) rows.push(['Installed', `${installed.buildId} · ${channelName(installed.channel)}`]);
  if (offer) {
    rows.push([installed ? 'Latest' : 'Build', `${offer.buildId} · published ${day(offer.publishedAt)}`]);
  }
  if (offer && !offer.upToDate && !busy) {
    rows.push([
      'Download',
      offer.downloadBytes === 0
        ? 'nothing (every piece is already here)'
        : `${human(offer.downloadBytes)} in ${count(offer.downloadChunks)} pieces`,
    ]);
    if (offer.reuseBytes !== 0) rows.push(['Reused', `${human(offer.reuseBytes)} already on this drive`]);
    const free = hasFree ? `${human(status.freeBytes)} free` : 'free space unknown';
    rows.push(['Space', `${human(offer.needBytes)} needed while updating · ${free}`]);
  }
  facts(rows);

  // The state card.
  ui.kicker.textContent = channelName(status.channel);
  let noRoom = null; // the no-room message, drawn only while there is no room
  const primary = ui.primary;
  if (busy) {
    const progress = job && job.name === busy ? job.progress : null;
    const headlines = {
      update: installed ? 'Updating' : 'Installing',
      verify: 'Verifying files',
      repair: 'Repairing',
      uninstall: 'Uninstalling',
    };
    ui.headline.textContent = Object.hasOwn(headlines, busy) ? headlines[busy] : 'Working';
    const step = busyStep(busy, progress);
    rail(step, true);
    primary.textContent = busy === 'verify' ? 'Stop' : 'Pause';
    primary.disabled =
      !['update', 'repair', 'verify'].includes(busy) ||
      (progress !== null && progress.phase === 'committing');
    primaryAction = stopJob;
    renderProgress(progress);
  } else if (playing) {
    ui.headline.textContent = 'Playing';
    rail(5, false);
    primary.textContent = 'Running';
    primary.disabled = true;
    primaryAction = null;
  } else if (installed && (!offer || offer.upToDate) && damaged) {
    // Never "Ready to play" while files are known to be damaged: a verify
    // found them, a repair did not finish (here, or before a restart).
    ui.headline.textContent = 'Some files need repair';
    rail(0, false);
    primary.textContent = damage && damage.resume ? 'Resume' : 'Repair';
    primary.disabled = false;
    primaryAction = () => start('repair');
    ui.secondary.textContent = 'Play this build';
    show(ui.secondary, true);
    secondaryAction = play;
  } else if (installed && (!offer || offer.upToDate)) {
    // Without an offer the check failed or has not answered yet; either
    // way the installed build can be played meanwhile.
    const checking = !offer && offerError === null;
    ui.headline.textContent = checking ? 'Checking for updates' : 'Ready to play';
    rail(5, false);
    primary.textContent = 'Play';
    primary.disabled = false;
    primaryAction = play;
  } else if (offer && !offer.upToDate) {
    ui.headline.textContent = installed ? 'Update available' : 'Install brackenhue';
    rail(0, false);
    primary.textContent = installed ? 'Update' : 'Install';
    const room = !hasFree || status.freeBytes >= offer.needBytes;
    primary.disabled = !room;
    primaryAction = () => start('update');
    if (!room) {
      // It takes the place of the last message; freed space (a fresh
      // status) takes it away.
      lastMessage = null;
      noRoom = {
        text: `Not enough free space: ${human(offer.needBytes)} needed, ${human(status.freeBytes)} free. Free some space or pick another folder.`,
        error: true,
      };
    }
    if (installed) {
      ui.secondary.textContent = 'Play this build';
      show(ui.secondary, true);
      secondaryAction = play;
    } else if (!room) {
      // The status comes again when the window regains focus; this asks
      // at once, after space was freed without leaving the window.
      ui.secondary.textContent = 'Check again';
      show(ui.secondary, true);
      secondaryAction = recheck;
    }
  } else {
    const failed = offerError !== null;
    ui.headline.textContent = failed ? errorHeadline(offerError, status) : 'Checking for updates';
    rail(0, !failed);
    primary.textContent = failed ? 'Try again' : 'Checking';
    primary.disabled = !failed;
    primaryAction = recheck;
  }

  renderDisplay();

  // The message line.
  let line = null;
  if (noRoom) line = noRoom;
  else if (lastMessage) line = lastMessage;
  else if (!busy && offerError !== null) line = { text: offerError, error: !installed };
  else if (status.launcherNotice) line = { text: String(status.launcherNotice), error: false };
  ui.message.textContent = line ? line.text : '';
  ui.message.classList.toggle('error', Boolean(line && line.error));
  show(ui.message, line !== null);
}

function displayScreen(answer) {
  const current = answer && answer.current;
  if (!current || !Array.isArray(answer.screens)) return null;
  return (
    answer.screens.find((s) => s.id === current.screenId && s.index === current.screenIndex) ||
    answer.screens.find((s) => s.id === current.screenId) ||
    null
  );
}

function displaySizes(screen, current) {
  if (current.mode === 'borderless') return [screen.size];
  if (current.mode === 'fullscreen') return screen.fullscreenSizes.slice();
  const sizes = screen.windowSizes.slice();
  const [w, h] = current.size;
  const fits = w <= screen.workArea[0] && h <= screen.workArea[1];
  if (fits && !sizes.some((s) => s[0] === w && s[1] === h)) sizes.push([w, h]);
  return sizes.sort((a, b) => b[0] * b[1] - a[0] * a[1] || b[0] - a[0]);
}

function option(value, text, selected) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  o.selected = selected;
  return o;
}

function renderDisplay() {
  const screen = displayScreen(display);
  if (!screen) {
    show(ui.displayRow, false);
    return;
  }
  const current = display.current;
  const playing = Boolean(status && status.playing === true);

  ui.screen.replaceChildren(
    ...display.screens.map((s, i) =>
      option(String(i), s.primary ? `${s.name} (main)` : String(s.name), s === screen),
    ),
  );
  ui.screen.title = `${screen.name}: ${sizeText(screen.size)}`;
  ui.mode.value = current.mode;

  const sizes = displaySizes(screen, current);
  ui.resolution.replaceChildren(
    ...sizes.map((s) =>
      option(
        `${s[0]}x${s[1]}`,
        sizeText(s),
        s[0] === current.size[0] && s[1] === current.size[1],
      ),
    ),
  );

  ui.screen.disabled = playing || display.screens.length < 2;
  ui.mode.disabled = playing;
  ui.resolution.disabled = playing || sizes.length < 2;
  ui.resolution.title = current.mode === 'borderless' ? BORDERLESS_TIP : '';
  show(ui.modeWarn, current.mode === 'fullscreen');

  if (playing) {
    ui.displayHint.textContent =
      'The game is running: change these in its Graphics settings, or here after it closes.';
  } else if (display.source === 'pending') {
    ui.displayHint.textContent = 'Changed here: the game takes it when you press Play.';
  } else {
    ui.displayHint.textContent = "Applies at the next Play. The game's Graphics tab shares these.";
  }
  show(ui.displayRow, true);
}

// ---- Start-up ----

function onScreenChange() {
  const current = display && display.current;
  const chosen = display && display.screens[Number(ui.screen.value)];
  if (!current || !chosen) return;
  chooseDisplay({
    screenId: chosen.id,
    screenIndex: chosen.index,
    size: current.mode === 'windowed' ? current.size : chosen.size,
  });
}

function onModeChange() {
  const current = display && display.current;
  const screen = displayScreen(display);
  if (!current || !screen) return;
  const mode = ui.mode.value;
  chooseDisplay({ mode, size: mode === 'windowed' ? current.size : screen.size });
}

function onResolutionChange() {
  const [w, h] = ui.resolution.value.split('x').map(Number);
  chooseDisplay({ size: [w, h] });
}

let shell = null;

async function main() {
  shell = await shellInterface();
  invoke = shell.invoke;

  await Promise.all([
    shell.listen('job', onJob),
    shell.listen('job-done', onJobDone),
    shell.listen('game', onGame),
  ]);
  ui.screen.addEventListener('change', onScreenChange);
  ui.mode.addEventListener('change', onModeChange);
  ui.resolution.addEventListener('change', onResolutionChange);
  window.addEventListener('focus', async () => {
    // Space may have been freed, screens connected or the install changed
    // by another program meanwhile.
    await refresh();
    if (!(status && status.playing === true)) await refreshDisplay();
  });
  document.addEventListener('keydown', (e) => keysDown.add(e.key));
  document.addEventListener('keyup', (e) => {
    keysDown.delete(e.key);
    if (keysDown.size === 0) keyHeldSinceStart = false;
  });
  // A key released in another window is never seen here.
  window.addEventListener('blur', () => {
    keysDown.clear();
    keyHeldSinceStart = false;
  });
  for (const button of ui.channels) {
    button.addEventListener('click', () => setChannel(button.dataset.channel));
  }
  ui.changeDir.addEventListener('click', changeDir);
  ui.verify.addEventListener('click', () => start('verify'));
  ui.uninstall.addEventListener('click', uninstall);
  ui.launcherUpdate.addEventListener('click', updateLauncher);
  ui.primary.addEventListener('click', (e) => {
    if (primaryAction) primaryAction(e);
  });
  ui.secondary.addEventListener('click', () => {
    if (secondaryAction) secondaryAction();
  });

  await refresh();
  if (status && status.busy && !job) {
    job = { name: status.busy, progress: null };
    render();
  }
  await refreshDisplay();
  await recheck();
  try {
    const update = await invoke('launcher_update_check');
    if (update) {
      ui.launcherUpdate.textContent = `Restart to update the launcher to ${update.version}`;
      ui.launcherUpdate.hidden = false;
    }
  } catch (e) {
    // The update check above already reports a store that cannot be reached.
  }
}

main().catch((e) => console.error(e));
