import { state } from './state.js';
import { fixedText, t } from './i18n.js';
import { durationParts, formatPercent, formatSize, formatSpeed } from './format.js';
import { OUTCOME_WINDOW_WORD } from './outcome.js';
import { $, middleCutNameHtml } from './dom.js';
import { sizeUnknown } from './view-results.js';

// Seconds left at the current speed, while it is known.
export function secondsLeft() {
  if (state.run.phase !== 'progress' || !(state.run.mbps > 0) || !(state.run.total > state.run.read)) return null;
  return Math.round((state.run.total - state.run.read) / (state.run.mbps * 1e6));
}

// The status strip under the app bar and the window title: phase, percent,
// current file, speed and time left stay in sight while the user scrolls.
export function drawStatus() {
  const strip = $('statusStrip');
  const running = state.extracting && state.activeRun && state.activeRun.accepted;
  const appName = fixedText('appName');
  const comma = state.lang === 'fa' ? '، ' : ', ';
  if (running) {
    strip.hidden = false;
    $('stripPhase').textContent = state.run.phase === 'scanning' ? t('scanningForData')
      : state.run.phase === 'stopping' ? t('stopping') : t('statusRunning');
    const unknown = sizeUnknown();
    // The card's very figure, in its format.
    $('stripPercent').textContent = unknown ? '' : formatPercent(state.run.percent, state.run.decimals);
    $('statusStrip').classList.toggle('is-indeterminate', unknown);
    // The name under way is cut in the middle, its extension kept; it is
    // written anew only when it changes, not on every delivery.
    const file = $('stripFile');
    const name = state.run.fileName || '';
    if (file.title !== name) {
      file.innerHTML = name ? middleCutNameHtml(name) : '';
      file.title = name;
    }
    file.hidden = !name;
    const speed = $('stripSpeed');
    speed.textContent = state.run.mbps > 0 ? formatSpeed(state.run.mbps) : '';
    speed.hidden = !(state.run.mbps > 0);
    const left = secondsLeft();
    const eta = $('stripEta');
    eta.hidden = left === null;
    eta.textContent = left === null ? '' : durationParts(left) + ' ' + fixedText('left');
    $('stripFill').style.width = unknown ? '' : state.run.percent + '%';
    document.title = unknown ? appName + comma + formatSize(state.run.read) : appName + comma + formatPercent(state.run.percent, 0);
  } else {
    strip.hidden = true;
    document.title = state.lastOutcome ? appName + comma + fixedText(OUTCOME_WINDOW_WORD[state.lastOutcome.kind]) : appName;
  }
}
