// The bridge test page: listens to the test events, calls the test
// command, and keeps what arrived, in order, in window.bridgeLog.
const shell = window.__BRACKENHUE__;
const log = [];
window.bridgeLog = log;
window.secondStarts = [];

async function start() {
  await shell.listen('test-event', (e) => log.push(`event:${e.payload.seq}`));
  await shell.listen('test-second-instance', (e) => window.secondStarts.push(e.payload));
  shell.invoke('test_ping', { n: 7, text: 'a "quoted" </script> text' }).then(
    (answer) => {
      log.push(`reply:${answer.n}`);
      window.pingAnswer = answer;
    },
    (error) => log.push(`error:${error}`),
  );
}

start().then(
  () => {
    window.bridgeReady = true;
  },
  (error) => {
    window.bridgeError = String(error);
  },
);
