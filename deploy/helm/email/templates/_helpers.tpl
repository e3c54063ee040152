{{/* The objects' common name: the release's, with the chart's name unless it holds it already. */}}
{{- define "email.fullname" -}}
{{- if contains .Chart.Name .Release.Name -}}
{{- .Release.Name | trunc 63 | trimSuffix "-" -}}
{{- else -}}
{{- printf "%s-%s" .Release.Name .Chart.Name | trunc 63 | trimSuffix "-" -}}
{{- end -}}
{{- end -}}

{{- define "email.selectorLabels" -}}
app.kubernetes.io/name: {{ .Chart.Name }}
app.kubernetes.io/instance: {{ .Release.Name }}
{{- end -}}

{{- define "email.labels" -}}
{{ include "email.selectorLabels" . }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service }}
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version }}
{{- end -}}

{{/* The configuration file: the values' config with the listener and the log output the chart relies on. */}}
{{- define "email.config" -}}
{{- $config := deepCopy .Values.config -}}
{{- $metrics := dict "addr" (printf "0.0.0.0:%d" (int .Values.metrics.port)) -}}
{{- $log := mergeOverwrite (default dict (get $config "log")) (dict "output" "stderr") -}}
{{- $_ := set $config "metrics" $metrics -}}
{{- $_ := set $config "log" $log -}}
{{- toYaml $config -}}
{{- end -}}

{{- define "email.secretName" -}}
{{- default (include "email.fullname" .) .Values.existingSecret -}}
{{- end -}}
