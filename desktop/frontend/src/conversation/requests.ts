// The agent's permission and form requests as the pane shows them: an approval answers only an
// offered option (or cancelled); a form the card cannot show is refused back to the agent; a form
// answers accept only once its fields pass their checks.
import { checkForm, formFields } from './forms';
import { refuseForm } from './form_schema';
import type { Approval, Elicitation } from './types';

export function makeApproval(params: Record<string, unknown>, requestKey: string, settle: (answer: unknown) => void): Approval {
  const toolCall = (params.toolCall ?? {}) as Record<string, unknown>;
  const options = (Array.isArray(params.options) ? params.options : []) as Approval['options'];
  return {
    requestKey,
    toolCallId: typeof toolCall.toolCallId === 'string' ? toolCall.toolCallId : null,
    title: typeof toolCall.title === 'string' && toolCall.title ? toolCall.title : 'Permission requested',
    kind: typeof toolCall.kind === 'string' ? toolCall.kind : null,
    options,
    respond: (optionId) => {
      // An option the agent did not offer is ignored; the approval stays.
      if (optionId !== null && !options.some((o) => o.optionId === optionId)) return;
      settle(optionId === null ? { outcome: { outcome: 'cancelled' } } : { outcome: { outcome: 'selected', optionId } });
    },
  };
}

/** Why a form request is refused back to the agent (the rule's text), or null when its card can show it. */
export function elicitationRefusal(params: Record<string, unknown>): string | null {
  return refuseForm(params);
}

export function makeElicitation(params: Record<string, unknown>, requestKey: string, refused: () => void,
  settle: (answer: unknown) => void): Elicitation {
  const fields = formFields(params.requestedSchema);
  const form: Elicitation = {
    requestKey,
    message: typeof params.message === 'string' ? params.message : '',
    fields,
    schema: params.requestedSchema,
    error: null,
    respond: (action, values = {}) => {
      if (action === 'accept') {
        const error = checkForm(fields, values);
        if (error) {
          form.error = error;
          refused();
          return false;
        }
      }
      settle(action === 'accept' ? { action, content: values } : { action });
      return true;
    },
  };
  return form;
}
