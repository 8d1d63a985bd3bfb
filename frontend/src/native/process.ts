// The process plug-in: relaunch and exit of the application.
import { invoke } from '../ipc';

export const relaunch = () => invoke<void>('plugin:process|restart');
export const exit = (code = 0) => invoke<void>('plugin:process|exit', { code });
