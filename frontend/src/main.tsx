// Start of the page: the root view, then the start-up reads of the shell. The
// error reporter's library is most of the page's code: it loads in its own
// file after the first render, and errors before it starts are kept for it.
import { render } from 'preact';
import '@fontsource/dm-mono/400.css';
import '@fontsource/dm-mono/500.css';
import '@fontsource/dm-sans/400.css';
import '@fontsource/dm-sans/500.css';
import '@fontsource/dm-sans/600.css';
import '@fontsource/hedvig-letters-serif/400.css';
import './styles.css';
import { installBridge } from './bridge/bridge';
import { nativeBridge } from './bridge/native';
import { protocolPlatform } from './ipc';
import { keepEarlyErrors } from './earlyErrors';
import { AppState } from './app/root';
import { App } from './ui/App';

const takeEarlyErrors = keepEarlyErrors();
installBridge(nativeBridge());
const app = new AppState();
// Under automation, end-to-end tests reach the page's clients where no screen
// of this build reaches them yet.
if (navigator.webdriver) (window as unknown as { __tvApp?: AppState }).__tvApp = app;
render(<App app={app} />, document.getElementById('root')!);
void app.start();
void import('./reporter').then(({ startReporter }) => startReporter(protocolPlatform(), takeEarlyErrors()));
